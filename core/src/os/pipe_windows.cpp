// Pipes on Windows. Anonymous pipes cannot be waited on, so a child's output pipe is a named
// pipe whose shell end is opened for overlapped reads, as libuv makes them: a wait is an
// overlapped read of no bytes, which completes once the pipe holds something or has ended,
// and WaitForMultipleObjects watches it beside the end signal.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "os/native_windows.hpp"

namespace qyn::os {
namespace {

/// How long a wait sleeps when an empty read completes at once without anything to read
/// (some pipe implementations do): it then looks again, so that it never spins.
constexpr DWORD empty_read_pause_ms = 10;

/// What the pipe holds: the count, or nothing once it has ended (or cannot be looked at).
std::optional<DWORD> available(HANDLE pipe) {
    DWORD count = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &count, nullptr)) return std::nullopt;
    return count;
}

}  // namespace

Result<OutputPipe> make_output_pipe() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\qyn-output-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++);
    UniqueHandle read_end(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, nullptr));
    if (!read_end) return Failure{last_error_text()};
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write_end) return Failure{last_error_text()};
    UniqueHandle read_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!read_done) return Failure{last_error_text()};
    auto native = std::make_unique<InputPipe::Native>();
    native->pipe = std::move(read_end);
    native->read_done = std::move(read_done);
    return OutputPipe{InputPipe(std::move(native)), std::move(write_end)};
}

std::optional<std::size_t> InputPipe::read_now(std::span<char> buffer) {
    const auto count = available(native_->pipe.get());
    if (!count) return 0;  // ended
    if (*count == 0) return std::nullopt;
    OVERLAPPED read{};
    read.hEvent = native_->read_done.get();
    ::ResetEvent(read.hEvent);
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(*count, buffer.size()));
    DWORD got = 0;
    // What the pipe holds is read at once; only its end could make the read wait.
    if (!::ReadFile(native_->pipe.get(), buffer.data(), wanted, nullptr, &read) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    if (!::GetOverlappedResult(native_->pipe.get(), &read, &got, TRUE)) return 0;
    return got;
}

bool InputPipe::wait(const EndSignal* give_up) {
    HANDLE pipe = native_->pipe.get();
    OVERLAPPED read{};
    read.hEvent = native_->read_done.get();
    ::ResetEvent(read.hEvent);
    static char nothing;
    if (::ReadFile(pipe, &nothing, 0, nullptr, &read)) {
        const auto count = available(pipe);
        if (!count || *count > 0) return true;
        // Completed at once with nothing to read: look again after a pause.
        if (give_up == nullptr) {
            ::Sleep(empty_read_pause_ms);
            return true;
        }
        return ::WaitForSingleObject(give_up->native().event.get(), empty_read_pause_ms) !=
               WAIT_OBJECT_0;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) return true;  // the read that follows finds the end
    if (error != ERROR_IO_PENDING) return false;
    const HANDLE events[2] = {read.hEvent,
                              give_up != nullptr ? give_up->native().event.get() : nullptr};
    const DWORD woken =
        ::WaitForMultipleObjects(give_up != nullptr ? 2 : 1, events, FALSE, INFINITE);
    DWORD got = 0;
    if (woken != WAIT_OBJECT_0) ::CancelIoEx(pipe, &read);
    ::GetOverlappedResult(pipe, &read, &got, TRUE);  // the read must be over before it goes
    if (woken == WAIT_OBJECT_0) return true;
    // Given up: unless something arrived meanwhile, or the pipe has ended.
    const auto count = available(pipe);
    return !count || *count > 0;
}

std::size_t InputPipe::pending() const {
    return available(native_->pipe.get()).value_or(0);
}

}  // namespace qyn::os
