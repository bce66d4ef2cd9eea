#include <windows.h>

#include "process_support.hpp"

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

}  // namespace qyn::test
