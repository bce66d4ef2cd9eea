// How the unit tests wait for what other threads and processes do: a condition polled until a
// deadline, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace qyn::test {

/// Polls until the condition holds; false when the deadline passed first.
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qyn::test
