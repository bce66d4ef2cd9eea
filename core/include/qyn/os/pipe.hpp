// The read end of a child's output pipe, and what a wait on it can give up on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace qyn::os {

/// Turns signalled once, for good: the end of a job (ProcessJob::end_signal). Owned by what
/// signals it; waits only look at it.
class EndSignal {
   public:
    struct Native;  // the platform's object: a pipe's read end on Linux, an event on Windows
    explicit EndSignal(std::unique_ptr<Native> native);
    EndSignal(EndSignal&&) noexcept;
    EndSignal& operator=(EndSignal&&) noexcept;
    ~EndSignal();

    Native& native() { return *native_; }
    const Native& native() const { return *native_; }

   private:
    std::unique_ptr<Native> native_;
};

/// The shell's end of a pipe a child writes to; one owner, closed when it goes. One thread
/// reads it; any thread may ask how much it holds.
class InputPipe {
   public:
    struct Native;  // the platform's end: a descriptor on Linux, a handle on Windows
    InputPipe();
    explicit InputPipe(std::unique_ptr<Native> native);
    InputPipe(InputPipe&&) noexcept;
    InputPipe& operator=(InputPipe&&) noexcept;
    ~InputPipe();

    explicit operator bool() const { return native_ != nullptr; }

    /// Reads what the pipe holds without waiting: the count, 0 at its end (or on a failure
    /// that ends reading), nothing when it is empty right now.
    std::optional<std::size_t> read_now(std::span<char> buffer);
    /// Waits until the pipe holds something or has ended: false when give_up (if any) was
    /// signalled first while the pipe was still empty, or when the wait fails.
    bool wait(const EndSignal* give_up);
    /// How many bytes wait in the pipe; 0 also when that cannot be told.
    std::size_t pending() const;

    Native& native() { return *native_; }

   private:
    std::unique_ptr<Native> native_;
};

}  // namespace qyn::os
