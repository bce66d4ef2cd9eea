// What the os tests share: the helper programs of their binary and a look at other processes.
#pragma once

#include <string_view>

#include "qyn/os/process.hpp"

namespace qyn::test {

inline constexpr std::string_view child_print = "--child-print";
inline constexpr std::string_view child_echo_args = "--child-echo-args";
inline constexpr std::string_view child_print_env = "--child-print-env";
inline constexpr std::string_view child_sleep = "--child-sleep";
inline constexpr std::string_view child_tree = "--child-tree";

/// Whether the process still runs (a zombie does not count).
bool process_running(os::ProcessId id);

}  // namespace qyn::test
