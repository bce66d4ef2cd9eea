/*
 * Runs a piece of work on a new POSIX thread with the given stack size and waits for it to end, so
 * the caller's work object outlives every use of it.
 */
#include <pthread.h>

#include "qyn/os/thread.hpp"

namespace qyn::os {
namespace {

void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    const int created =
        pthread_create(&thread, &attributes, &run_work, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    // When creation fails the work never runs.
    if (created != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace qyn::os
