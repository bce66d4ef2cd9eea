// The file that keeps everything the shop server printed, and the shell's notes about it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "qyn/result.hpp"

namespace qyn {

/// <local data>/<identifier>/logs/server-output.log, or the known-folder failure.
Result<std::filesystem::path> output_log_path(std::string_view identifier);

/// The last at most max_bytes of the log as UTF-8 (invalid sequences replaced), starting at
/// a whole line when the log is longer; "" when it is missing or unreadable.
std::string read_output_tail(const std::filesystem::path& log, std::size_t max_bytes);

}  // namespace qyn
