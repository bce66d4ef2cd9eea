// What the os tests share: the helper programs of their binary, a look at other processes, and
// a peer that talks to a running copy's single instance directly.
#pragma once

#include <filesystem>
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
inline constexpr std::string_view child_second_start = "--child-second-start";
inline constexpr std::string_view child_running_copy = "--child-running-copy";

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

/// A place for the single-instance slots of the test process and of the children it starts,
/// which goes with it: on Linux a private runtime folder of its own; on Windows the slots are
/// kernel objects that go with their last handle.
class PrivateSlots {
   public:
    PrivateSlots();
    ~PrivateSlots();
    PrivateSlots(const PrivateSlots&) = delete;
    PrivateSlots& operator=(const PrivateSlots&) = delete;

   private:
    std::filesystem::path folder_;
    std::optional<std::string> previous_;
};

/// Sends the bytes to the running copy at the address as a later start would, and reads its
/// answer until it closes: nothing when no copy could be reached or it gave no clean end.
std::optional<std::string> send_to_running_copy(const std::string& address, std::string_view bytes);

}  // namespace qyn::test
