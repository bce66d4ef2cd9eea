#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace qyn {

/// How the shop server is started; the same plan serves every restart.
struct LaunchPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> working_dir;

    bool operator==(const LaunchPlan&) const = default;
};

}  // namespace qyn

namespace qyn {

/// Resolves the plan once per admin shell from the saved configuration and the files beside
/// the executable; never fails (an unusable plan fails at start, not here).
LaunchPlan resolve_launch_plan(std::string_view identifier);

}  // namespace qyn
