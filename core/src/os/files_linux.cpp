#include "qyn/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "os/native_linux.hpp"
#include "qyn/base/system.hpp"

namespace qyn::os {

Result<std::string> read_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Failure{error_text(errno)};

    std::string content;
    char chunk[16384];
    for (;;) {
        const ssize_t count = read_some(fd.get(), chunk, sizeof chunk);
        if (count == 0) return content;
        if (count < 0) return Failure{error_text(errno)};
        content.append(chunk, static_cast<std::size_t>(count));
    }
}

Status write_file(const std::filesystem::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Failure{error_text(errno)};
    if (!write_all(fd.get(), bytes)) return Failure{error_text(errno)};
    // A full disk or a network file system may report a lost write only here. The
    // descriptor is gone even when close() fails, so it is not closed again.
    if (::close(fd.release()) != 0) return Failure{error_text(errno)};
    return success();
}

Status replace_file(const std::filesystem::path& file, std::string_view bytes) {
    std::string temporary = file.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return Failure{error_text(errno)};
    const auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return Failure{error_text(error)};
    };
    // Written in full and on the disk before it takes the name: a rename can reach the disk
    // before the data it names does.
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
    // The rename itself lasts once the folder is on the disk too; the content is safe either
    // way, so a folder that cannot be flushed fails nothing.
    if (UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder) {
        ::fsync(folder.get());
    }
    return success();
}

namespace {

std::uint64_t file_length(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

Result<FileTail> read_file_tail(const std::filesystem::path& file, std::size_t max_bytes) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Failure{error_text(errno)};
    const std::uint64_t length = file_length(fd.get());
    FileTail tail;
    tail.cut = length > max_bytes;
    const std::uint64_t start = tail.cut ? length - max_bytes : 0;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
        return Failure{error_text(errno)};
    }
    tail.bytes.reserve(static_cast<std::size_t>(length - start));
    char chunk[16384];
    for (;;) {
        const ssize_t count = read_some(fd.get(), chunk, sizeof chunk);
        if (count == 0) return tail;
        if (count < 0) return Failure{error_text(errno)};
        tail.bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return Failure{error_text(errno)};
    return AppendFile(std::make_unique<Native>(Native{std::move(fd)}));
}

std::uint64_t AppendFile::length() const {
    return file_length(native_->fd.get());
}

std::optional<char> AppendFile::last_byte() const {
    const std::uint64_t size = length();
    char last = 0;
    if (size == 0 || ::pread(native_->fd.get(), &last, 1, static_cast<off_t>(size - 1)) != 1) {
        return std::nullopt;
    }
    return last;
}

std::size_t AppendFile::append(std::string_view bytes) {
    return write_until_failure(native_->fd.get(), bytes);
}

}  // namespace qyn::os
