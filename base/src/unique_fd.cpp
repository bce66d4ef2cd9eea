#include "qyn/base/unique_fd.hpp"

namespace qyn {

bool write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written =
            retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace qyn
