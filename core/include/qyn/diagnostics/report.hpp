// The diagnostics file a shop owner sends to support.
#pragma once

#include <optional>
#include <string>

#include "qyn/config/role.hpp"
#include "qyn/process/supervisor.hpp"
#include "qyn/result.hpp"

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

}  // namespace qyn
