#include "qyn/base/system.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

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

void ensure_standard_descriptors() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free number, which is this one once the lower ones are open.
        const int null_device = ::open("/dev/null", O_RDWR);
        if (null_device < 0) return;  // no /dev/null: nothing safe to put there
        if (null_device != standard) {
            ::dup2(null_device, standard);
            ::close(null_device);
        }
    }
}

}  // namespace qyn
