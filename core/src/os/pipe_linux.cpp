/*
 * Reads a child's output pipe on Linux without blocking. read_now takes what is there now, and
 * wait sleeps in poll until the pipe or the end signal turns readable.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "os/native_linux.hpp"

namespace qyn::os {

InputPipe input_pipe(UniqueFd read_end) {
    const int fd = read_end.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return InputPipe(std::make_unique<InputPipe::Native>(InputPipe::Native{std::move(read_end)}));
}

std::optional<std::size_t> InputPipe::read_now(std::span<char> buffer) {
    const ssize_t got = read_some(native_->fd.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // An empty but open pipe gives nullopt; any other error reads as 0, like end-of-file.
    if (errno == EAGAIN) return std::nullopt;
    return 0;
}

bool InputPipe::wait(const EndSignal* give_up) {
    pollfd ready[2] = {{native_->fd.get(), POLLIN, 0},
                       {give_up != nullptr ? give_up->native().fd : -1, POLLIN, 0}};
    if (retry_on_eintr([&] { return ::poll(ready, 2, -1); }) < 0) return false;
    // True when the pipe stirred or nothing fired; false only when the end signal alone fired.
    return ready[0].revents != 0 || ready[1].revents == 0;
}

std::size_t InputPipe::pending() const {
    int pending = 0;
    if (::ioctl(native_->fd.get(), FIONREAD, &pending) != 0 || pending < 0) return 0;
    return static_cast<std::size_t>(pending);
}

}  // namespace qyn::os
