// Files on Windows. Every file is opened sharing read, write and delete, so that a reader (the
// diagnostics, an editor) never stops the shell's writes, and the log can be renamed for its
// rotation while another writer still has it open.
#include <windows.h>

#include <climits>
#include <system_error>

#include "os/native_windows.hpp"
#include "qyn/base/system.hpp"

namespace qyn::os {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

UniqueHandle open_file(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    return UniqueHandle(::CreateFileW(file.c_str(), access, share_all, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

/// Writes until the file takes no more: how many bytes it took.
std::size_t write_some(HANDLE file, std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - taken, 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + taken, chunk, &written, nullptr) || written == 0) {
            break;
        }
        taken += written;
    }
    return taken;
}

Result<std::string> read_rest(HANDLE file, std::string content = {}) {
    char chunk[16384];
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &count, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) return content;
            return Failure{last_error_text()};
        }
        if (count == 0) return content;
        content.append(chunk, count);
    }
}

std::uint64_t file_length(HANDLE file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size) || size.QuadPart < 0) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace

std::string last_error_text() {
    return error_text(static_cast<int>(::GetLastError()));
}

Result<std::string> read_file(const std::filesystem::path& file) {
    const UniqueHandle handle = open_file(file, GENERIC_READ, OPEN_EXISTING);
    if (!handle) return Failure{last_error_text()};
    return read_rest(handle.get());
}

Status write_file(const std::filesystem::path& file, std::string_view bytes) {
    const UniqueHandle handle = open_file(file, GENERIC_WRITE, CREATE_ALWAYS);
    if (!handle) return Failure{last_error_text()};
    if (write_some(handle.get(), bytes) != bytes.size()) return Failure{last_error_text()};
    return success();
}

Status replace_file(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temporary = file;
    temporary += L".new-" + std::to_wstring(::GetCurrentProcessId());
    {
        const UniqueHandle handle = open_file(temporary, GENERIC_WRITE, CREATE_ALWAYS);
        if (!handle) return Failure{last_error_text()};
        // Written in full and on the disk before it takes the name.
        if (write_some(handle.get(), bytes) != bytes.size() || !::FlushFileBuffers(handle.get())) {
            const std::string failure = last_error_text();
            ::DeleteFileW(temporary.c_str());
            return Failure{failure};
        }
    }
    if (!::MoveFileExW(temporary.c_str(), file.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string failure = last_error_text();
        ::DeleteFileW(temporary.c_str());
        return Failure{failure};
    }
    return success();
}

Result<FileTail> read_file_tail(const std::filesystem::path& file, std::size_t max_bytes) {
    const UniqueHandle handle = open_file(file, GENERIC_READ, OPEN_EXISTING);
    if (!handle) return Failure{last_error_text()};
    const std::uint64_t length = file_length(handle.get());
    FileTail tail;
    tail.cut = length > max_bytes;
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(tail.cut ? length - max_bytes : 0);
    if (!::SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN)) {
        return Failure{last_error_text()};
    }
    auto bytes = read_rest(handle.get());
    if (!bytes) return Failure{bytes.error()};
    tail.bytes = std::move(bytes).value();
    return tail;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, as O_APPEND.
    UniqueHandle handle = open_file(file, FILE_APPEND_DATA | GENERIC_READ, OPEN_ALWAYS);
    if (!handle) return Failure{last_error_text()};
    return AppendFile(std::make_unique<Native>(Native{std::move(handle)}));
}

std::uint64_t AppendFile::length() const {
    return file_length(native_->file.get());
}

std::optional<char> AppendFile::last_byte() const {
    const std::uint64_t size = length();
    if (size == 0) return std::nullopt;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((size - 1) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
    char last = 0;
    DWORD count = 0;
    if (!::ReadFile(native_->file.get(), &last, 1, &count, &at) || count != 1) return std::nullopt;
    return last;
}

std::size_t AppendFile::append(std::string_view bytes) {
    return write_some(native_->file.get(), bytes);
}

}  // namespace qyn::os
