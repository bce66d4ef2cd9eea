// The page zoom kept per role and window in a file of the shell's own beside the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/windows/page_zoom.hpp"
#include "user_folders.hpp"

namespace qyn {
namespace {

using testing_support::FakeApp;
using testing_support::read_file;
using testing_support::UserFoldersTest;
using testing_support::write_file;
namespace fs = std::filesystem;

class PageZoom : public UserFoldersTest {
   protected:
    fs::path zoom_file(Role role) const {
        return config_home_ / identifier / ("page-zoom-" + std::string(to_text(role)) + ".json");
    }
    /// The files in the configuration folder, so that a test sees any copy left behind.
    std::vector<std::string> config_folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(config_home_ / identifier)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PageZoom, NothingKeptIsAHundredPercent) {
    EXPECT_EQ(load_page_zoom(identifier, Role::admin, "main"), 1.0);
}

TEST_F(PageZoom, EachRoleAndWindowKeepsItsOwnLevelBesideTheConfiguration) {
    ASSERT_TRUE(save_shell_config(identifier, ShellConfig{"http://10.0.0.5:4200", {}}));
    const std::string config_before = read_file(config_file());

    ASSERT_TRUE(save_page_zoom(identifier, Role::admin, "main", 1.25));
    ASSERT_TRUE(save_page_zoom(identifier, Role::admin, "tv", 2.0));
    ASSERT_TRUE(save_page_zoom(identifier, Role::client, "main", 0.8));
    ASSERT_TRUE(save_page_zoom(identifier, Role::admin, "main", 1.5));  // a later change wins

    EXPECT_EQ(load_page_zoom(identifier, Role::admin, "main"), 1.5);
    EXPECT_EQ(load_page_zoom(identifier, Role::admin, "tv"), 2.0);
    EXPECT_EQ(load_page_zoom(identifier, Role::client, "main"), 0.8);
    EXPECT_EQ(load_page_zoom(identifier, Role::tv, "main"), 1.0);
    EXPECT_EQ(read_file(zoom_file(Role::admin)), "{\n  \"main\": 1.5,\n  \"tv\": 2.0\n}\n");
    // The configuration is another file, and it is left exactly as it was.
    EXPECT_EQ(read_file(config_file()), config_before);
    EXPECT_EQ(config_folder(),
              (std::vector<std::string>{"page-zoom-admin.json", "page-zoom-client.json",
                                        "shell-config.json"}));
}

struct DamagedCase {
    std::string name;
    std::string file;
};

class DamagedZoomFile : public PageZoom, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedZoomFile, BehavesAsAMissingOneUntilTheNextChangeReplacesIt) {
    write_file(zoom_file(Role::admin), GetParam().file);
    EXPECT_EQ(load_page_zoom(identifier, Role::admin, "main"), 1.0);

    ASSERT_TRUE(save_page_zoom(identifier, Role::admin, "tv", 1.1));
    EXPECT_EQ(load_page_zoom(identifier, Role::admin, "tv"), 1.1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedZoomFile,
    ::testing::Values(DamagedCase{"cut_off_mid_write", "{\n  \"main\": 1."},
                      DamagedCase{"empty", ""}, DamagedCase{"not_an_object", "[1.25]"},
                      DamagedCase{"level_as_text", R"({"main": "1.25"})"},
                      DamagedCase{"zero", R"({"main": 0})"},
                      DamagedCase{"negative", R"({"main": -2})"},
                      DamagedCase{"not_utf8", "{\"main\": 1.25, \"\xff\": 1}"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PageZoom, AChangeThatCannotBeWrittenLeavesNoPartBehind) {
    // The new content cannot take the file's name: a folder stands in its way.
    fs::create_directories(zoom_file(Role::admin) / "in-the-way");
    EXPECT_FALSE(save_page_zoom(identifier, Role::admin, "main", 3.0));
    EXPECT_EQ(config_folder(), (std::vector<std::string>{"page-zoom-admin.json"}));
    EXPECT_TRUE(fs::is_directory(zoom_file(Role::admin) / "in-the-way"));
}

TEST_F(PageZoom, TheWindowOpensAtItsKeptLevelAndKeepsEachChange) {
    FakeApp app;
    app.context().identifier = std::string(identifier);
    ASSERT_TRUE(save_page_zoom(identifier, Role::tv, "main", 1.75));
    desktop::WindowOptions options;
    options.label = "main";

    keep_page_zoom(app, Role::tv, options);
    EXPECT_EQ(options.zoom_level, 1.75);
    ASSERT_TRUE(options.on_zoom_changed);
    options.on_zoom_changed(0.9);
    EXPECT_EQ(load_page_zoom(identifier, Role::tv, "main"), 0.9);
    EXPECT_EQ(load_page_zoom(identifier, Role::admin, "main"), 1.0);
}

}  // namespace
}  // namespace qyn
