// File descriptors: one owner each, and the loops every read and write of one needs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace qyn {

class UniqueFd {
   public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a
    // retry could close a descriptor another thread has just been given.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

   private:
    int fd_ = -1;
};

/// Runs a system call again for as long as a signal interrupts it.
template <class Call>
auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

/// Writes the bytes, whatever the descriptor takes at a time: how many it took, which is fewer
/// than all only on failure, with errno telling why (a descriptor that takes nothing at all
/// counts as EIO). A file on a full disk takes the bytes that fit, then fails.
std::size_t write_until_failure(int fd, std::span<const std::byte> bytes);
inline std::size_t write_until_failure(int fd, std::string_view bytes) {
    return write_until_failure(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

/// Writes every byte; false on failure, with errno telling why.
inline bool write_all(int fd, std::span<const std::byte> bytes) {
    return write_until_failure(fd, bytes) == bytes.size();
}
inline bool write_all(int fd, std::string_view bytes) {
    return write_until_failure(fd, bytes) == bytes.size();
}

/// Reads up to size bytes once: the count, 0 at the end, -1 with errno on failure.
inline ssize_t read_some(int fd, void* buffer, std::size_t size) {
    return retry_on_eintr([&] { return ::read(fd, buffer, size); });
}

}  // namespace qyn
