#include <windows.h>

#include <string>

#include "qyn/base/system.hpp"
#include "qyn/base/wide_text.hpp"

namespace qyn {

std::string error_text(int error_number) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error_number), 0, reinterpret_cast<wchar_t*>(&message), 0,
        nullptr);
    std::wstring_view text(message, message != nullptr ? length : 0);
    // The system's messages end with a line break (and some with a full stop before it).
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    std::string result = text.empty() ? "error " + std::to_string(error_number) : narrow(text);
    if (message != nullptr) ::LocalFree(message);
    return result + " (os error " + std::to_string(error_number) + ")";
}

Result<std::filesystem::path> executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return Failure{error_text(static_cast<int>(::GetLastError()))};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);  // cut: try again with room for a long path
    }
}

void ensure_standard_descriptors() {
    // A Windows program without standard handles writes nowhere: nothing to put in their place.
}

}  // namespace qyn
