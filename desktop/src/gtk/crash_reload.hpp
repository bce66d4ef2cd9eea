// When a window loads its page again after the page's web process crashed.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace qyn::desktop::gtk {

/// A crash this long after the one before counts as a first one.
inline constexpr std::chrono::seconds crashes_apart{30};
/// No new web process in the first moment after a crash. Whatever ended the last one (a person
/// or a script ending WebKit's processes, the kernel short of memory) may strike again within
/// it, and a web process that dies while WebKit is still launching it, before it has reported
/// itself, makes WebKit abort the whole shell ("readPIDFromPeer: Unexpected short read").
inline constexpr std::chrono::milliseconds quiet_after_crash{1000};
inline constexpr std::chrono::milliseconds longest_reload_delay{30'000};

/// The wait before the page loads again: the quiet moment after a first crash. A page that
/// crashes its process again soon after is perhaps what crashes it, and must not keep a
/// processor busy: each further load then waits twice as long as the one before, up to a limit.
inline std::chrono::milliseconds reload_delay_after_crash(
    std::chrono::milliseconds previous_delay,
    std::optional<std::chrono::steady_clock::duration> since_last_crash) {
    if (!since_last_crash || *since_last_crash >= crashes_apart) return quiet_after_crash;
    return std::clamp(previous_delay * 2, quiet_after_crash, longest_reload_delay);
}

}  // namespace qyn::desktop::gtk
