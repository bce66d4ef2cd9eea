// Echo without waiting. O_NONBLOCK cannot simply be set on descriptors 1 and 2: their open file
// description is usually shared with other processes (the terminal or pipe of a launching
// shell), and the flag would make their writes fail with EAGAIN too. Linux has a per-call
// "do not wait" for sockets (MSG_DONTWAIT) but not for terminals, nor for pipes on every
// kernel (RWF_NOWAIT), so a pipe, FIFO or terminal is opened anew through /proc/self/fd: that
// gives a description of our own, which may be non-blocking. Regular files never wait for a
// reader and are written directly.
#include "qyn/os/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "qyn/base/unique_fd.hpp"

namespace qyn::os {
namespace {

class Console {
   public:
    explicit Console(int fd) : fd_(fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            mode_ = Mode::none;  // closed: nobody to echo to
        } else if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
            mode_ = Mode::direct;
        } else if (S_ISSOCK(info.st_mode)) {
            mode_ = Mode::socket;
        } else {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            // Without a description of our own, echoing could block: better no echo.
            mode_ = own_ ? Mode::own_description : Mode::none;
        }
    }

    void echo(std::string_view bytes) {
        if (mode_ == Mode::none || bytes.empty()) return;
        std::lock_guard lock(mutex_);
        if (cut_line_) {
            if (write_some("\n") != 1) return;
            cut_line_ = false;
        }
        const std::size_t written = write_some(bytes);
        // Nothing written leaves the console where the last whole line ended.
        cut_line_ = written > 0 && written < bytes.size() && bytes[written - 1] != '\n';
    }

   private:
    enum class Mode { none, direct, socket, own_description };

    /// Writes until the stream takes no more at once; the count written.
    std::size_t write_some(std::string_view bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const char* data = bytes.data() + written;
            const std::size_t size = bytes.size() - written;
            const ssize_t result = retry_on_eintr([&] {
                switch (mode_) {
                    case Mode::socket: return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                    case Mode::own_description: return ::write(own_.get(), data, size);
                    default: return ::write(fd_, data, size);
                }
            });
            if (result <= 0) break;  // EAGAIN, EPIPE, a full disk: the rest is dropped
            written += static_cast<std::size_t>(result);
        }
        return written;
    }

    const int fd_;
    Mode mode_ = Mode::none;
    UniqueFd own_;
    std::mutex mutex_;
    bool cut_line_ = false;
};

}  // namespace

void echo_to_console(ConsoleStream stream, std::string_view bytes) {
    // The console may be a pipe nobody reads any more; writing there must give EPIPE, not a
    // SIGPIPE that ends the shell. Blocked on each thread that echoes, where it is delivered.
    thread_local const bool pipe_signal_blocked = [] {
        sigset_t pipe_signal;
        ::sigemptyset(&pipe_signal);
        ::sigaddset(&pipe_signal, SIGPIPE);
        return ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0;
    }();
    (void)pipe_signal_blocked;
    // Opened on first use and kept for the life of the process, like descriptors 1 and 2.
    static Console* const output = new Console(STDOUT_FILENO);
    static Console* const error = new Console(STDERR_FILENO);
    (stream == ConsoleStream::output ? output : error)->echo(bytes);
}

}  // namespace qyn::os
