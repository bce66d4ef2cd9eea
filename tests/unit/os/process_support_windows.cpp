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

std::string start_report() {
    return {};  // no signals or sessions; the handles a child inherits are its three alone
}

void spoil_inherited_state() {}

}  // namespace qyn::test
