#pragma once

#include <optional>
#include <string>

namespace qyn {

/// One boot step the server (or the shell, for "spawn") reported.
struct BootMilestone {
    std::string step;
    std::string state;
    std::optional<std::string> error;
    std::optional<std::string> detail;

    bool operator==(const BootMilestone&) const = default;
};

}  // namespace qyn
