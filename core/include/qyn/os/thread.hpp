// A thread with a stack of a chosen size, which the standard library's threads cannot have.
#pragma once

#include <cstddef>
#include <functional>

namespace qyn::os {

/// Runs the work on a new thread with a stack of stack_size bytes and waits until it is done;
/// false when no such thread can be made (the work has not run then). The work must not throw.
bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace qyn::os
