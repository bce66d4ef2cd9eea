// What the os tests share: the helper programs of their binary and a look at other processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qyn/os/process.hpp"

namespace qyn::test {

inline constexpr std::string_view child_print = "--child-print";
inline constexpr std::string_view child_echo_args = "--child-echo-args";
inline constexpr std::string_view child_print_env = "--child-print-env";
inline constexpr std::string_view child_sleep = "--child-sleep";
inline constexpr std::string_view child_tree = "--child-tree";
inline constexpr std::string_view child_report_start = "--child-report-start";

/// Whether the process still runs (a zombie does not count).
bool process_running(os::ProcessId id);
/// Ends the process at once, without collecting its end.
void kill_process(os::ProcessId id);
/// The test process's own id.
os::ProcessId this_process();
/// The session the system says the process belongs to; none where it has no sessions.
std::optional<os::ProcessId> session_of(os::ProcessId id);
/// Whether the system lists a child that has ended until its parent collects its end.
extern const bool lists_uncollected_ends;

/// What a child finds of the shell's state at its start, one finding a line; a fresh start
/// finds nothing.
std::string start_report();
/// Makes the state a fresh start must not pass on (blocked and ignored signals, an open
/// descriptor without close-on-exec) in the test process.
void spoil_inherited_state();

}  // namespace qyn::test
