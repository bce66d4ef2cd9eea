#include "qyn/base/unique_fd.hpp"

namespace qyn {

std::size_t write_until_failure(int fd, std::span<const std::byte> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const std::span<const std::byte> rest = bytes.subspan(taken);
        const ssize_t written =
            retry_on_eintr([&] { return ::write(fd, rest.data(), rest.size()); });
        if (written < 0) break;
        if (written == 0) {
            errno = EIO;
            break;
        }
        taken += static_cast<std::size_t>(written);
    }
    return taken;
}

}  // namespace qyn
