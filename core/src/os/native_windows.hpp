// What the os room's types hold on Windows: handles, each with one owner.
#pragma once

#include <windows.h>

#include <utility>

#include "qyn/os/files.hpp"
#include "qyn/os/pipe.hpp"
#include "qyn/os/process.hpp"

namespace qyn::os {

/// A kernel object handle, closed when it goes. Both of the API's "no handle" values (null and
/// INVALID_HANDLE_VALUE) count as none.
class UniqueHandle {
   public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

   private:
    HANDLE handle_ = nullptr;
};

/// The calling thread's last error as the shell's error text.
std::string last_error_text();

struct AppendFile::Native {
    UniqueHandle file;  // FILE_APPEND_DATA and read, sharing read, write and delete
};

/// The read end of a named pipe opened for overlapped reads: a wait is an overlapped read of
/// nothing, which completes once the pipe holds something or has ended, beside the end signal.
struct InputPipe::Native {
    UniqueHandle pipe;
    UniqueHandle read_done;  // the event of the overlapped reads
};

struct EndSignal::Native {
    UniqueHandle event;  // manual-reset, set once
};

struct ChildProcess::Native {
    UniqueHandle process;
    DWORD id = 0;
};

}  // namespace qyn::os

namespace qyn::os {

/// A pipe for a child's output: the shell's end, read with overlapped reads, and the child's
/// end, inheritable, for its standard output or error.
struct OutputPipe {
    InputPipe read_end;
    UniqueHandle write_end;
};
Result<OutputPipe> make_output_pipe();

}  // namespace qyn::os
