// The diagnostics file a shop owner sends to support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

/// Where a report was saved, as the start page tells the user.
struct SavedDiagnostics {
    /// "Desktop", or the path of the home folder when there is no desktop folder (an account
    /// made by useradd, a desktop without xdg-user-dirs).
    std::string folder;
    std::string file_name;

    bool operator==(const SavedDiagnostics&) const = default;
};

/// The folder name the start page shows for a report on the desktop.
inline constexpr std::string_view desktop_folder_name = "Desktop";

/// Writes the report to the desktop folder, or to the home folder when there is no desktop
/// folder; where it went, or the failure text.
Result<SavedDiagnostics> save_diagnostics(const DiagnosticsRequest& request);

/// As save_diagnostics, for a clock reading given in seconds since the Unix epoch.
Result<SavedDiagnostics> save_diagnostics_at(const DiagnosticsRequest& request,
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
