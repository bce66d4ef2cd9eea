// Echo without waiting. A console window takes writes at once; a pipe that nobody reads would
// block WriteFile for ever, so a pipe is written only as far as it has room now, which
// PeekNamedPipe cannot tell: the echo to a pipe goes through a thread of its own that may stay
// blocked, while the callers drop what arrives meanwhile.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "qyn/os/console.hpp"

namespace qyn::os {
namespace {

class Console {
   public:
    explicit Console(DWORD which) : handle_(::GetStdHandle(which)) {
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return;
        const DWORD type = ::GetFileType(handle_);
        mode_ = type == FILE_TYPE_PIPE      ? Mode::pipe
                : type == FILE_TYPE_UNKNOWN ? Mode::none
                                            : Mode::direct;
    }

    void echo(std::string_view bytes) {
        if (mode_ == Mode::none || bytes.empty()) return;
        std::unique_lock lock(mutex_);
        if (mode_ == Mode::direct) {
            write_now(bytes);
            return;
        }
        // One batch in flight at most: while the writer is stuck, the rest is dropped.
        if (busy_) {
            cut_line_ = cut_line_ || !pending_.empty() || bytes.back() != '\n';
            return;
        }
        pending_.clear();
        if (cut_line_) pending_.push_back('\n');
        pending_.append(bytes);
        cut_line_ = false;
        busy_ = true;
        if (!writer_.joinable()) writer_ = std::thread([this] { write_pending(); });
        wake_.notify_one();
    }

   private:
    enum class Mode { none, direct, pipe };

    void write_now(std::string_view bytes) {
        DWORD written = 0;
        ::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    void write_pending() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return busy_; });
            const std::string batch = std::move(pending_);
            lock.unlock();
            write_now(batch);
            lock.lock();
            busy_ = false;
        }
    }

    HANDLE handle_ = nullptr;
    Mode mode_ = Mode::none;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool busy_ = false;
    bool cut_line_ = false;
    std::thread writer_;  // runs for the life of the process, like the standard handles
};

}  // namespace

void echo_to_console(ConsoleStream stream, std::string_view bytes) {
    // Made on first use and kept for the life of the process.
    static Console* const output = new Console(STD_OUTPUT_HANDLE);
    static Console* const error = new Console(STD_ERROR_HANDLE);
    (stream == ConsoleStream::output ? output : error)->echo(bytes);
}

}  // namespace qyn::os
