// What the single instance does alike on every platform: the slot's name, the message a later
// start sends and how the running copy takes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qyn/base/result.hpp"
#include "qyn/os/single_instance.hpp"

namespace qyn::os::single_instance {

/// How long a start waits for a running copy that is itself still starting or ending.
inline constexpr auto hand_over_deadline = std::chrono::seconds(10);
/// How long a start waits between two tries.
inline constexpr auto retry_interval = std::chrono::milliseconds(50);
/// A peer that sends nothing may not hold the running copy's listener for longer than this.
inline constexpr int peer_timeout_ms = 2000;
/// A longer message is not a start: the listener stops reading it.
inline constexpr std::size_t max_message = 1 << 20;
/// The running copy's answer to a start it took.
inline constexpr std::string_view accepted = "ok";

/// "identifier.executable", with every character but letters, digits, '.', '-' and '_' made
/// '_', so that the name is a file name and a kernel object name on every platform.
std::string slot_name(std::string_view identifier, std::string_view executable);

/// The message a later start sends: a JSON object, so that a later field is one more key.
std::string start_message(const SecondStart& start);

/// The start a message describes; nothing, reported on the standard error, for anything else.
std::optional<SecondStart> read_start_message(std::string_view message);

/// Hands the start to the running copy's handler; what it throws is reported and dropped.
void hand_to(const std::function<void(SecondStart)>& on_start, SecondStart start);

/// A claim on either platform. The slot says who runs; the address is how to reach it.
/// Between the two the running copy may still be starting (holding the slot, not answering
/// yet) or ending (not answering, the slot not yet let go): keep trying both until one works.
/// take_slot() -> Result<bool>: whether this process now holds the slot.
/// become_first(deadline) -> Status: starts answering, or lets the slot go again and fails.
/// hand_over(message) -> bool: whether a running copy took the start.
template <class TakeSlot, class BecomeFirst, class HandOver>
Result<SingleInstance::Claim> claim_slot(const SecondStart& start, std::string_view address,
                                         TakeSlot&& take_slot, BecomeFirst&& become_first,
                                         HandOver&& hand_over) {
    const std::string message = start_message(start);
    const auto deadline = std::chrono::steady_clock::now() + hand_over_deadline;
    for (;;) {
        const auto taken = take_slot();
        if (!taken) return Failure{taken.error()};
        if (taken.value()) {
            if (const auto made = become_first(deadline); !made) return Failure{made.error()};
            return SingleInstance::Claim::first;
        }
        if (hand_over(message)) return SingleInstance::Claim::handed_over;
        if (std::chrono::steady_clock::now() > deadline) {
            return Failure{"another copy is running but does not answer on " +
                           std::string(address)};
        }
        std::this_thread::sleep_for(retry_interval);
    }
}

}  // namespace qyn::os::single_instance
