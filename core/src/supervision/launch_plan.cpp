#include "qyn/supervision/launch_plan.hpp"

#include <filesystem>
#include <system_error>

#include "qyn/base/system.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/os/known_folders.hpp"

namespace qyn {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// A regular file itself: a link to one does not count, so a stray link cannot pick the mode.
bool names_regular_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() ==
           std::filesystem::file_type::regular;
}

/// The folder of the running executable; "" when its path cannot be read.
std::string executable_folder() {
    auto executable = executable_path();
    return executable ? executable.value().parent_path().string() : std::string();
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty()) return std::string(name);
    std::string joined(base);
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(name);
    return joined;
}

std::string simplify_verbatim_path(std::string path) {
    constexpr std::string_view verbatim = "\\\\?\\";
    const bool drive_follows = path.size() >= verbatim.size() + 2 && path.starts_with(verbatim) &&
                               is_ascii_letter(path[verbatim.size()]) &&
                               path[verbatim.size() + 1] == ':';
    if (drive_follows && is_valid_utf8(path)) path.erase(0, verbatim.size());
    return path;
}

LaunchDirectories find_launch_directories() {
    LaunchDirectories directories;
    // Fixed at build time: the "dev" plan exists for developers running from their checkout.
    // The parent references stay; the system resolves them when the path is used.
    directories.server_source = join_path(QYN_CORE_SOURCE_DIR, "../../../server");
    directories.executable = executable_folder();
    // The framework's resource directory is the folder of the installed files, which on Linux
    // is the executable's own folder.
    directories.resource = simplify_verbatim_path(directories.executable);
    auto local_data = os::known_folder(os::KnownFolder::local_data);
    if (local_data)
        directories.data = simplify_verbatim_path(join_path(local_data.value().string(), "QYN"));
    return directories;
}

LaunchPlan build_launch_plan(ServerLaunch mode, const LaunchDirectories& directories) {
    LaunchPlan plan;
    if (mode == ServerLaunch::dev) {
        plan.program = join_path(directories.server_source, "node_modules/.bin/tsx");
        plan.args = {"watch", "src/main.ts"};
        plan.working_dir = directories.server_source;
        return plan;
    }
    const std::string server = join_path(directories.resource, "server");
    plan.program = join_path(directories.executable, bundled_runtime_name);
    plan.args = {"--conditions=qyn-dist", "--enable-source-maps",
                 join_path(join_path(join_path(server, "dist"), "src"), "main.js")};
    plan.env = {
        {"UI_DIST_DIR", join_path(directories.resource, "ui")},
        {"MEDIA_DIR", join_path(directories.resource, "media")},
        {"DB_PATH", join_path(directories.data, "shop.db")},
    };
    plan.working_dir = directories.data;
    plan.make_working_dir = true;
    return plan;
}

LaunchPlan resolve_launch_plan(std::string_view identifier, const LaunchDirectories& directories) {
    const ShellConfig config = load_shell_config(identifier);
    const ServerLaunch mode = config.serverLaunch.value_or(
        names_regular_file(join_path(directories.executable, bundled_runtime_name))
            ? ServerLaunch::bundled
            : ServerLaunch::dev);
    // The shop's data folder is there from the setup on, whether or not the server ever
    // starts; the supervisor makes it again at each start, in case it was deleted since.
    if (mode == ServerLaunch::bundled && !directories.data.empty()) {
        std::error_code ignored;  // a folder that cannot be made fails the start, not this
        std::filesystem::create_directories(directories.data, ignored);
    }
    return build_launch_plan(mode, directories);
}

LaunchPlan resolve_launch_plan(std::string_view identifier) {
    return resolve_launch_plan(identifier, find_launch_directories());
}

}  // namespace qyn
