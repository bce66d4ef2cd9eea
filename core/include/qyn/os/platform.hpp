// What the shell is built for, in the words its reports use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qyn::os {

/// The operating system and architecture of this build: "linux x86_64", "windows x86_64".
std::string_view platform_name();

/// The short name of a signal ("KILL" for SIGKILL), where the platform has signals and knows
/// the number.
std::optional<std::string> signal_name(int signal);

}  // namespace qyn::os
