#include "qyn/base/system.hpp"

#include <string.h>

#include <system_error>

namespace qyn {

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r: returns the message, which may or may not live in the buffer.
    const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::filesystem::path> executable_path() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Failure{error_text(error.value())};
    return executable;
}

}  // namespace qyn
