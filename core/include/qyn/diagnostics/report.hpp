// The diagnostics file a shop owner sends to support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qyn/base/result.hpp"
#include "qyn/config/role.hpp"
#include "qyn/supervision/supervisor.hpp"

namespace qyn {

struct DiagnosticsRequest {
    Role role;
    /// The supervisor's status on admin; nothing on roles that do not supervise a server.
    std::optional<SupervisorStatus> supervisor;
    std::string version;
    std::string identifier;
};

/// Writes the report to the desktop folder; the bare file name, or the failure text.
Result<std::string> save_diagnostics(const DiagnosticsRequest& request);

/// As save_diagnostics, for a clock reading given in seconds since the Unix epoch.
Result<std::string> save_diagnostics_at(const DiagnosticsRequest& request,
                                        std::int64_t unix_seconds);

/// The budget of server output a report carries.
inline constexpr std::size_t diagnostics_tail_bytes = 65536;

/// A rotated predecessor of the output log.
struct OutputArchive {
    std::string file_name;
    std::uintmax_t size = 0;
};

/// The log's archives ("<log name>.<n>", n a 32-bit decimal) in ascending order of n.
std::vector<OutputArchive> list_output_archives(const std::filesystem::path& log);

/// "qyn-diagnostics-{role}-{YYYYMMDD}-{hhmmss}.txt" for a moment in UTC.
std::string diagnostics_file_name(Role role, std::int64_t unix_seconds);

}  // namespace qyn
