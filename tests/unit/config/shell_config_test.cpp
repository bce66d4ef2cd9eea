/*
 * Tests loading and saving the shell's JSON configuration, a server address and a launch mode,
 * inside per-test user folders from UserFoldersTest. A table of file texts is written to the
 * configuration path and loaded. Rows marked as the written form are then saved over a longer file
 * and must read back byte for byte, so load and save agree on one exact layout. Texts that are not
 * one acceptable JSON value load as the default configuration. Further tests cover a missing file,
 * a folder in the file's place, recreating deleted folders, the file's location, and the error
 * texts that saving returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qyn/config/shell_config.hpp"
#include "qyn/os/known_folders.hpp"
#include "user_folders.hpp"

namespace qyn {
namespace {

using testing_support::read_file;
using testing_support::UserFoldersTest;
using testing_support::write_file;

/// The file as the shell writes it, for two values given as JSON text.
std::string written(std::string_view server_url, std::string_view server_launch) {
    // The arguments are already JSON, so written("null", "null") gives {\n  "serverUrl": null,\n
    // "serverLaunch": null\n}: two-space indent, serverUrl first, no newline at the end.
    return "{\n  \"serverUrl\": " + std::string(server_url) +
           ",\n  \"serverLaunch\": " + std::string(server_launch) + "\n}";
}

// Shorthand for a configuration with the address set; the launch mode stays unset unless given.
ShellConfig address(std::string url, std::optional<ServerLaunch> launch = std::nullopt) {
    return {std::move(url), launch};
}

// A compact valid file. It is the base of the layout and unreadable rows, and the longer content
// that saving must overwrite.
const std::string valid = R"({"serverUrl":"http://10.0.0.5:4200","serverLaunch":"dev"})";

// One row: the text on disk, the configuration it must load as, and whether saving that
// configuration must give back this exact text.
struct ConfigFileCase {
    std::string name;
    std::string file;
    ShellConfig loaded;
    /// The shell writes exactly this file for the loaded configuration.
    bool is_written_form = false;
};

void PrintTo(const ConfigFileCase& c, std::ostream* out) {
    *out << c.name;
}

// Rows come in three groups: the written layout, other layouts of the same content (including a
// two-element array form), and texts that must load as the default.
std::vector<ConfigFileCase> config_file_cases() {
    // Every unreadable row expects the default-constructed configuration, the same value that a
    // missing file loads.
    const ShellConfig unreadable{};  // reads as the default, whatever the file said
    return {
        // The written layout, read back the same.
        {"both_null", written("null", "null"), {}, true},
        {"address", written(R"("http://192.168.1.50:4200")", "null"),
         address("http://192.168.1.50:4200"), true},
        {"address_and_dev", written(R"("http://a:1")", R"("dev")"),
         address("http://a:1", ServerLaunch::dev), true},
        {"bundled_without_address",
         written("null", R"("bundled")"),
         {std::nullopt, ServerLaunch::bundled},
         true},
        {"empty_address_is_set", written(R"("")", "null"), address(""), true},
        {"escapes_only_quote_backslash_and_controls",
         written(R"("a\"b\\c\nd\te\u0001f\u001f)"
                 "\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\"",
                 "null"),
         address("a\"b\\c\nd\te\x01"
                 "f\x1f\x7f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/"),
         true},

        // Other layouts of the same content.
        {"compact", valid, address("http://10.0.0.5:4200", ServerLaunch::dev)},
        {"keys_in_other_order", R"({"serverLaunch":"bundled","serverUrl":"x"})",
         address("x", ServerLaunch::bundled)},
        {"blank_around", " \t\r\n" + valid + "\r\n\t ",
         address("http://10.0.0.5:4200", ServerLaunch::dev)},
        {"escaped_text", R"({"serverUrl":"\u0068ttp:\/\/x"})", address("http://x")},
        {"unknown_keys_ignored",
         R"({"comment":"by hand","serverUrl":"x","extra":[1,{"a":true}],"serverLaunch":null})",
         address("x")},
        {"repeated_key_inside_ignored_member", R"({"meta":{"a":1,"a":2},"serverUrl":"x"})",
         address("x")},
        {"no_keys", "{}", {}},
        {"missing_launch", R"({"serverUrl":"x"})", address("x")},
        {"missing_address", R"({"serverLaunch":"dev"})", {std::nullopt, ServerLaunch::dev}},
        {"pair", R"(["x","bundled"])", address("x", ServerLaunch::bundled)},
        {"pair_of_nulls", "[null, null]", {}},

        // Unreadable texts: each would otherwise read as something.
        {"byte_order_mark", "\xEF\xBB\xBF" + valid, unreadable},
        {"trailing_text", valid + "x", unreadable},
        {"second_value", valid + "{}", unreadable},
        {"trailing_nul", valid + std::string(1, '\0'), unreadable},
        {"form_feed_after", valid + "\f", unreadable},
        {"no_break_space_before", "\xC2\xA0" + valid, unreadable},
        {"comment_before", "// saved by hand\n" + valid, unreadable},
        {"truncated", valid.substr(0, valid.size() - 1), unreadable},
        {"repeated_key", R"({"serverUrl":"x","serverUrl":"x"})", unreadable},
        {"repeated_key_spelled_with_escape", R"({"serverUrl":"x","server\u0055rl":"y"})",
         unreadable},
        {"repeated_unknown_key", R"({"c":1,"c":2,"serverUrl":"x"})", unreadable},
        {"launch_in_other_case", R"({"serverUrl":"x","serverLaunch":"Dev"})", unreadable},
        {"launch_unknown", R"({"serverUrl":"x","serverLaunch":"prod"})", unreadable},
        {"launch_empty", R"({"serverUrl":"x","serverLaunch":""})", unreadable},
        {"launch_number", R"({"serverUrl":"x","serverLaunch":1})", unreadable},
        {"launch_object", R"({"serverUrl":"x","serverLaunch":{}})", unreadable},
        {"address_number", R"({"serverUrl":4200,"serverLaunch":"dev"})", unreadable},
        {"address_boolean", R"({"serverUrl":false,"serverLaunch":"dev"})", unreadable},
        {"address_object", R"({"serverUrl":{"host":"x"},"serverLaunch":"dev"})", unreadable},
        {"address_array", R"({"serverUrl":["x"],"serverLaunch":"dev"})", unreadable},
        {"address_invalid_utf8", "{\"serverUrl\":\"x\xFF\",\"serverLaunch\":\"dev\"}", unreadable},
        {"pair_wrong_types", R"([4200,"dev"])", unreadable},
        {"pair_launch_in_other_case", R"(["x","DEV"])", unreadable},
        {"one_element", R"(["x"])", unreadable},
        {"three_elements", R"(["x","dev",null])", unreadable},
        {"empty_array", "[]", unreadable},
        {"top_level_text", R"("http://x")", unreadable},
        {"top_level_null", "null", unreadable},
        {"empty_file", "", unreadable},
        {"blank_only", " \n", unreadable},
    };
}

// Joins the per-test user folders with the table parameter.
class ConfigFile : public UserFoldersTest, public ::testing::WithParamInterface<ConfigFileCase> {};

TEST_P(ConfigFile, ReadsAndWritesByTheFileRules) {
    const ConfigFileCase& expected = GetParam();
    // Writes the row's text exactly as given, including byte order marks, NUL bytes and invalid
    // UTF-8.
    write_file(config_file(), expected.file);
    EXPECT_EQ(load_shell_config(identifier), expected.loaded);

    if (expected.is_written_form) {
        // Over a longer file, to see that saving truncates.
        write_file(config_file(), std::string(4096, ' ') + valid);
        // ASSERT, so a failed save stops before the byte comparison, which would report a
        // misleading difference.
        ASSERT_TRUE(save_shell_config(identifier, expected.loaded).ok());
        // Only rows whose text is the written layout set is_written_form; e.g. the compact row
        // loads the same value as address_and_dev but saves in the indented form.
        EXPECT_EQ(read_file(config_file()), expected.file);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFile, ::testing::ValuesIn(config_file_cases()),
                         [](const auto& info) { return info.param.name; });

class ConfigStore : public UserFoldersTest {};

TEST_F(ConfigStore, NoFileLoadsTheDefault) {
    EXPECT_EQ(load_shell_config(identifier), ShellConfig{});
    // Loading only reads: no identifier folder may appear under the configuration home.
    EXPECT_FALSE(std::filesystem::exists(config_home_ / identifier)) << "loading creates nothing";
}

TEST_F(ConfigStore, AFolderInPlaceOfTheFileLoadsTheDefault) {
    // create_directories on the file's own path leaves a folder where the file should be, so the
    // read fails and the default is expected.
    std::filesystem::create_directories(config_file());
    EXPECT_EQ(load_shell_config(identifier), ShellConfig{});
}

TEST_F(ConfigStore, SavingRecreatesDeletedFolders) {
    // Removes the whole roaming folder tree, so saving has to create it and the identifier folder
    // again.
    std::filesystem::remove_all(config_home_);
    const ShellConfig config = address("http://192.168.1.50:4200", ServerLaunch::bundled);
    ASSERT_TRUE(save_shell_config(identifier, config).ok());
    // A round trip with both fields set.
    EXPECT_EQ(load_shell_config(identifier), config);
}

TEST_F(ConfigStore, FileLivesUnderTheIdentifierInTheRoamingFolder) {
    auto path = shell_config_path(identifier);
    ASSERT_TRUE(path.ok());
    // The path is the roaming folder, then the identifier folder, then the fixed name
    // shell-config.json.
    EXPECT_EQ(path.value(), config_home_ / "app.qyn.test" / "shell-config.json");
}

struct SaveFailureCase {
    std::string name;
    /// Spoils the folders; gets the configuration file's path and the test's environment.
    std::function<void(const std::filesystem::path&, testing_support::ScopedEnvironment&)> arrange;
    // Compared with the whole error text: the operating system's message with its number, or
    // "unknown path" when no roaming folder can be found.
    std::string expected_text;
};

void PrintTo(const SaveFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class SaveFailure : public ConfigStore, public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(SaveFailure, GivesTheOperatingSystemsText) {
    // Spoils the folders or the environment first, then saves an address-only configuration.
    GetParam().arrange(config_file(), environment_);
    auto saved = save_shell_config(identifier, address("http://x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), GetParam().expected_text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailure,
    ::testing::Values(
        SaveFailureCase{"folder_under_a_regular_file",
                        [](const auto& file, auto& environment) {
                            // The plain file sits beside the configuration file and is then named
                            // as the configuration home.
                            const auto plain_file = file.parent_path() / "plain-file";
                            write_file(plain_file, "x");
                            // Creating folders under a regular file fails with ENOTDIR, which is
                            // Linux error 20.
                            environment.set("XDG_CONFIG_HOME", plain_file.string());
                        },
                        "Not a directory (os error 20)"},
        SaveFailureCase{"folder_in_place_of_the_file",
                        [](const auto& file, auto&) { std::filesystem::create_directories(file); },
                        "Is a directory (os error 21)"},
        // A write that fails after the file was opened: the device that is always full.
        SaveFailureCase{"write_refused",
                        [](const auto& file, auto&) {
                            // Only the parent folder is made, so the symlink below takes the
                            // file's place.
                            std::filesystem::create_directories(file.parent_path());
                            // Opening /dev/full succeeds, but every write to it fails with ENOSPC,
                            // so this tests a failure after the open.
                            std::filesystem::create_symlink("/dev/full", file);
                        },
                        "No space left on device (os error 28)"},
        SaveFailureCase{"no_roaming_folder",
                        [](const auto&, auto& environment) {
                            environment.unset("XDG_CONFIG_HOME");
                            // With no XDG_CONFIG_HOME and a relative HOME, no roaming folder can
                            // be found, which saving reports as "unknown path".
                            environment.set("HOME", "relative/home");
                        },
                        "unknown path"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn
