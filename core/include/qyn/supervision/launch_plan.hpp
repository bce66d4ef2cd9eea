// How the admin shell starts the shop server: program, arguments, environment additions and
// working directory, resolved once per shell process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyn/config/shell_config.hpp"

namespace qyn {

/// How the shop server is started; the same plan serves every restart.
struct LaunchPlan {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> working_dir;
    /// The working folder is made (again) at each start: the server's data folder.
    bool make_working_dir = false;

    bool operator==(const LaunchPlan&) const = default;
};

/// The folders a plan is built from; each is "" when it could not be found.
struct LaunchDirectories {
    std::string server_source;  // the shop server's sources in a developer's checkout
    std::string executable;     // the folder of the running shell executable
    std::string resource;       // the folder of the shell's installed files
    std::string data;           // the per-user folder of the server's database
};

/// The name of the Node.js runtime beside the executable.
inline constexpr std::string_view bundled_runtime_name = "node";

/// Appends the name after a separator; an empty base gives the bare name, a relative path.
std::string join_path(std::string_view base, std::string_view name);

/// Drops the "\\?\" of a verbatim drive path ("\\?\C:\..."); every other path stays as it is.
std::string simplify_verbatim_path(std::string path);

/// The folders of this installation and this user.
LaunchDirectories find_launch_directories();

LaunchPlan build_launch_plan(ServerLaunch mode, const LaunchDirectories& directories);

/// Resolves the plan from the saved configuration and the files beside the executable; in the
/// "bundled" mode it also creates the data folder. Never fails: an unusable plan fails at
/// start, not here.
LaunchPlan resolve_launch_plan(std::string_view identifier, const LaunchDirectories& directories);
LaunchPlan resolve_launch_plan(std::string_view identifier);

}  // namespace qyn
