#include <windows.h>

#include <vector>

#include "process_support.hpp"
#include "qyn/base/wide_text.hpp"

namespace qyn::test {

bool process_running(os::ProcessId id) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return false;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

void kill_process(os::ProcessId id) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
}

os::ProcessId this_process() {
    return ::GetCurrentProcessId();
}

std::optional<os::ProcessId> session_of(os::ProcessId) {
    return std::nullopt;
}

const bool lists_uncollected_ends = false;

std::string start_report() {
    return {};  // no signals or sessions; the handles a child inherits are its three alone
}

void spoil_inherited_state() {}

// The slots are named after the user and the test's own identifier, and go with their handles.
PrivateSlots::PrivateSlots() = default;
PrivateSlots::~PrivateSlots() = default;

namespace {

/// A handle closed when it goes.
struct OwnedHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

}  // namespace

std::optional<std::string> send_to_running_copy(const std::string& address,
                                                std::string_view bytes) {
    const std::wstring name = widen(address);
    OwnedHandle opened;
    // Every instance may be busy with another start for a moment.
    for (int tries = 0; tries < 100 && opened.handle == INVALID_HANDLE_VALUE; ++tries) {
        opened.handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        if (opened.handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_PIPE_BUSY) break;
        if (opened.handle == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(name.c_str(), 100);
    }
    const HANDLE pipe = opened.handle;
    if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    // The copy may stop reading part of the way: what it then does is the answer.
    DWORD written = 0;
    ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // The answer is one message; a copy that does not take the start closes without one.
    std::string answer;
    std::vector<char> chunk(4096);
    for (;;) {
        DWORD got = 0;
        const BOOL whole =
            ::ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr);
        answer.append(chunk.data(), got);
        if (whole || ::GetLastError() != ERROR_MORE_DATA) break;
    }
    return answer;
}

}  // namespace qyn::test
