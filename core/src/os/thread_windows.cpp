/*
 * Runs a piece of work on a new Windows thread with the given stack size and waits for it to end;
 * false only when the thread cannot be made.
 */
#include <windows.h>

#include "qyn/os/thread.hpp"

namespace qyn::os {
namespace {

DWORD WINAPI run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    HANDLE thread =
        ::CreateThread(nullptr, stack_size, &run_work, const_cast<std::function<void()>*>(&work),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return true;
}

}  // namespace qyn::os
