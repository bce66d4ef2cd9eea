#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>

#include "qyn/config/shell_config.hpp"
#include "qyn/supervision/launch_plan.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

const LaunchDirectories installed{"/src/core/../../../server", "/opt/qyn", "/opt/qyn",
                                  "/home/shop/.local/share/QYN"};

TEST(LaunchPlanTables, BundledRunsTheServerScriptWithTheRuntimeBesideTheShell) {
    const LaunchPlan plan = build_launch_plan(ServerLaunch::bundled, installed);
    EXPECT_EQ(plan.program, "/opt/qyn/node");
    EXPECT_EQ(plan.args, (std::vector<std::string>{"--conditions=qyn-dist", "--enable-source-maps",
                                                   "/opt/qyn/server/dist/src/main.js"}));
    EXPECT_EQ(plan.env, (std::vector<std::pair<std::string, std::string>>{
                            {"UI_DIST_DIR", "/opt/qyn/ui"},
                            {"MEDIA_DIR", "/opt/qyn/media"},
                            {"DB_PATH", "/home/shop/.local/share/QYN/shop.db"}}));
    EXPECT_EQ(plan.working_dir, "/home/shop/.local/share/QYN");
}

TEST(LaunchPlanTables, DevRunsTheWatcherInTheSourceTree) {
    const LaunchPlan plan = build_launch_plan(ServerLaunch::dev, installed);
    EXPECT_EQ(plan.program, "/src/core/../../../server/node_modules/.bin/tsx");
    EXPECT_EQ(plan.args, (std::vector<std::string>{"watch", "src/main.ts"}));
    EXPECT_TRUE(plan.env.empty());
    EXPECT_EQ(plan.working_dir, "/src/core/../../../server");
}

TEST(LaunchPlanTables, UnresolvedFoldersGiveRelativePathsAndAnEmptyWorkingDirectory) {
    const LaunchPlan plan = build_launch_plan(ServerLaunch::bundled, {"/s", "", "", ""});
    EXPECT_EQ(plan.program, "node");
    EXPECT_EQ(plan.args.back(), "server/dist/src/main.js");
    EXPECT_EQ(plan.env.back().second, "shop.db");
    EXPECT_EQ(plan.working_dir, "");
}

TEST(LaunchPlanPaths, JoinAndSimplify) {
    EXPECT_EQ(join_path("", "node"), "node");
    EXPECT_EQ(join_path("/a", "b/c"), "/a/b/c");
    EXPECT_EQ(join_path("/", "b"), "/b");
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\C:\\Program Files\\QYN"), "C:\\Program Files\\QYN");
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\z:"), "z:");
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\1:\\x"), "\\\\?\\1:\\x");
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\C:\\\xFF"), "\\\\?\\C:\\\xFF");
    EXPECT_EQ(simplify_verbatim_path("/opt/qyn"), "/opt/qyn");
}

enum class Runtime { regular_file, directory, link, missing };

struct ModeCase {
    std::string name;
    Runtime runtime;
    std::optional<ServerLaunch> configured;
    ServerLaunch expected;

    friend void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }
};

class LaunchMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LaunchMode, FollowsTheConfigurationElseTheRuntimeBesideTheShell) {
    const ModeCase& param = GetParam();
    const fs::path root = test::fresh_folder("mode");
    const fs::path executable = root / "install";
    fs::create_directories(executable);
    switch (param.runtime) {
        case Runtime::regular_file: test::write_file(executable / "node", "#!/bin/sh\n"); break;
        case Runtime::directory: fs::create_directories(executable / "node"); break;
        case Runtime::link:
            test::write_file(root / "real-node", "#!/bin/sh\n");
            fs::create_symlink(root / "real-node", executable / "node");
            break;
        case Runtime::missing: break;
    }
    const std::string identifier = test::unique_identifier();
    if (param.configured) {
        ASSERT_TRUE(save_shell_config(identifier, {std::nullopt, param.configured}).ok());
    }
    const LaunchDirectories directories{(root / "server").string(), executable.string(),
                                        executable.string(), (root / "data" / "QYN").string()};

    const LaunchPlan plan = resolve_launch_plan(identifier, directories);

    EXPECT_EQ(plan, build_launch_plan(param.expected, directories));
    // The data folder is made for the bundled mode only, before anything starts.
    EXPECT_EQ(fs::is_directory(directories.data), param.expected == ServerLaunch::bundled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchMode,
    ::testing::Values(
        ModeCase{"runtime_no_config", Runtime::regular_file, std::nullopt, ServerLaunch::bundled},
        ModeCase{"no_runtime_no_config", Runtime::missing, std::nullopt, ServerLaunch::dev},
        ModeCase{"directory_named_like_runtime", Runtime::directory, std::nullopt,
                 ServerLaunch::dev},
        ModeCase{"link_to_runtime", Runtime::link, std::nullopt, ServerLaunch::dev},
        ModeCase{"bundled_configured_without_runtime", Runtime::missing, ServerLaunch::bundled,
                 ServerLaunch::bundled},
        ModeCase{"dev_configured_with_runtime", Runtime::regular_file, ServerLaunch::dev,
                 ServerLaunch::dev}),
    [](const auto& info) { return info.param.name; });

TEST(LaunchDirectoriesOfThisProcess, AreTheExecutableFolderAndTheLocalDataFolder) {
    const LaunchDirectories directories = find_launch_directories();
    EXPECT_EQ(directories.executable, fs::path(test::self_executable()).parent_path().string());
    EXPECT_EQ(directories.resource, directories.executable);
    EXPECT_EQ(directories.data, std::string(std::getenv("XDG_DATA_HOME")) + "/QYN");
    EXPECT_TRUE(directories.server_source.ends_with("/core/../../../server"));
}

}  // namespace
}  // namespace qyn
