/*
 * Checks known_folder against the XDG base-directory and user-dirs rules, one parameterised case
 * per table row. Each case holds an arrange step and an expected function. The arrange step edits
 * the environment, or writes a user-dirs.dirs file, in a prepared home where XDG_CONFIG_HOME and
 * XDG_DATA_HOME are set. The expected function computes the answer from that home's paths. The
 * fixture supplies home_, config_home_ and environment_. The test runs arrange first, then
 * expected, and resolves the folder last. An empty expected result means resolution must fail with
 * the exact text "unknown path".
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "qyn/os/known_folders.hpp"
#include "user_folders.hpp"

namespace qyn::os {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnvironment;
using testing_support::UserFoldersTest;
using testing_support::write_file;

// The prepared home and config folder, passed to arrange and expected so that the case lambdas
// need no fixture access.
struct Folders {
    fs::path home;
    fs::path config_home;
};

// name becomes the test instance name, so it must be unique and a valid gtest name.
struct KnownFolderCase {
    std::string name;
    KnownFolder folder;
    /// Changes the environment of a home with XDG_CONFIG_HOME and XDG_DATA_HOME set.
    std::function<void(const Folders&, ScopedEnvironment&)> arrange;
    /// The expected folder; nothing for "unknown path".
    std::function<std::optional<fs::path>(const Folders&)> expected;
};

// Lets gtest print a case by its name instead of dumping its std::function members.
void PrintTo(const KnownFolderCase& c, std::ostream* out) {
    *out << c.name;
}

// Writes user-dirs.dirs into config_home, where the prepared XDG_CONFIG_HOME points.
void user_dirs(const Folders& folders, std::string_view text) {
    write_file(folders.config_home / "user-dirs.dirs", text);
}

// Shown rules: an empty or relative XDG value is ignored, and the folder falls back to
// HOME/.config or HOME/.local/share. A relative HOME fails only when that fallback is needed; an
// absolute XDG_CONFIG_HOME still wins over it.
std::vector<KnownFolderCase> known_folder_cases() {
    auto nothing = [](const Folders&, ScopedEnvironment&) {};
    return {
        {"roaming_from_xdg", KnownFolder::roaming_data, nothing,
         [](const Folders& f) { return f.config_home; }},
        {"roaming_unset_xdg", KnownFolder::roaming_data,
         [](const Folders&, ScopedEnvironment& env) { env.unset("XDG_CONFIG_HOME"); },
         [](const Folders& f) { return f.home / ".config"; }},
        {"roaming_empty_xdg", KnownFolder::roaming_data,
         [](const Folders&, ScopedEnvironment& env) { env.set("XDG_CONFIG_HOME", ""); },
         [](const Folders& f) { return f.home / ".config"; }},
        {"roaming_relative_xdg_ignored", KnownFolder::roaming_data,
         [](const Folders&, ScopedEnvironment& env) { env.set("XDG_CONFIG_HOME", "cfg"); },
         [](const Folders& f) { return f.home / ".config"; }},
        {"roaming_relative_home", KnownFolder::roaming_data,
         [](const Folders&, ScopedEnvironment& env) {
             // With the XDG variable gone and HOME relative, no absolute folder can be formed.
             env.unset("XDG_CONFIG_HOME");
             env.set("HOME", "home");
         },
         [](const Folders&) { return std::optional<fs::path>(); }},
        {"roaming_from_xdg_despite_relative_home", KnownFolder::roaming_data,
         [](const Folders&, ScopedEnvironment& env) { env.set("HOME", "home"); },
         [](const Folders& f) { return f.config_home; }},
        {"local_unset_xdg", KnownFolder::local_data,
         [](const Folders&, ScopedEnvironment& env) { env.unset("XDG_DATA_HOME"); },
         [](const Folders& f) { return f.home / ".local/share"; }},
        {"local_relative_xdg_ignored", KnownFolder::local_data,
         [](const Folders&, ScopedEnvironment& env) { env.set("XDG_DATA_HOME", "./data"); },
         [](const Folders& f) { return f.home / ".local/share"; }},
        {"local_relative_home", KnownFolder::local_data,
         [](const Folders&, ScopedEnvironment& env) {
             env.unset("XDG_DATA_HOME");
             env.set("HOME", "home");
         },
         [](const Folders&) { return std::optional<fs::path>(); }},
        {"desktop_without_user_dirs", KnownFolder::desktop, nothing,
         [](const Folders& f) { return f.home / "Desktop"; }},
        {"desktop_below_home", KnownFolder::desktop,
         [](const Folders& f, ScopedEnvironment&) {
             // $HOME in the value is replaced by the home folder.
             user_dirs(f, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
         },
         [](const Folders& f) { return f.home / "Schreibtisch"; }},
        {"desktop_absolute", KnownFolder::desktop,
         [](const Folders& f, ScopedEnvironment&) {
             // An absolute value is taken as written, spaces included, and needs no quoting beyond
             // the surrounding double quotes.
             user_dirs(f, "XDG_DESKTOP_DIR=\"/srv/shop desk\"\n");
         },
         [](const Folders&) { return fs::path("/srv/shop desk"); }},
        {"desktop_is_home", KnownFolder::desktop,
         [](const Folders& f, ScopedEnvironment&) { user_dirs(f, "XDG_DESKTOP_DIR=\"$HOME\""); },
         [](const Folders& f) { return f.home; }},
        {"desktop_relative_ignored", KnownFolder::desktop,
         [](const Folders& f, ScopedEnvironment&) { user_dirs(f, "XDG_DESKTOP_DIR=\"desk\"\n"); },
         [](const Folders& f) { return f.home / "Desktop"; }},
        {"desktop_among_other_lines", KnownFolder::desktop,
         [](const Folders& f, ScopedEnvironment&) {
             // Comment lines and other keys are skipped, and the later of two XDG_DESKTOP_DIR
             // lines wins. Spaces around the key and the = are allowed, and so is a trailing \r.
             // An escaped quote becomes a plain quote. XDG_DESKTOP_DIRECTORY is not taken, since
             // the key must match exactly. The result is home/My "Desk".
             user_dirs(f,
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Old\"\n"
                       "  XDG_DESKTOP_DIR = \"$HOME/My \\\"Desk\\\"\"\r\n"
                       "XDG_DESKTOP_DIRECTORY=\"$HOME/Other\"\n");
         },
         [](const Folders& f) { return f.home / "My \"Desk\""; }},
        {"desktop_user_dirs_in_default_config_folder", KnownFolder::desktop,
         [](const Folders& f, ScopedEnvironment& env) {
             // Without XDG_CONFIG_HOME, user-dirs.dirs is read from HOME/.config.
             env.unset("XDG_CONFIG_HOME");
             write_file(f.home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/D\"\n");
         },
         [](const Folders& f) { return f.home / "D"; }},
        {"desktop_relative_home", KnownFolder::desktop,
         [](const Folders&, ScopedEnvironment& env) { env.set("HOME", "home"); },
         [](const Folders&) { return std::optional<fs::path>(); }},
    };
}

class KnownFolders : public UserFoldersTest,
                     public ::testing::WithParamInterface<KnownFolderCase> {};

TEST_P(KnownFolders, FollowTheXdgConventions) {
    const Folders folders{home_, config_home_};
    GetParam().arrange(folders, environment_);
    const auto expected = GetParam().expected(folders);
    const auto resolved = known_folder(GetParam().folder);
    if (expected) {
        ASSERT_TRUE(resolved.ok()) << resolved.error();
        EXPECT_EQ(resolved.value(), *expected);
        // The resolver must not create the desktop folder. The check is skipped when the expected
        // folder is the home itself, which already exists.
        if (GetParam().folder == KnownFolder::desktop && *expected != home_) {
            EXPECT_FALSE(fs::exists(*expected)) << "the desktop folder is never created";
        }
    } else {
        ASSERT_FALSE(resolved.ok());
        // The failure text is compared exactly.
        EXPECT_EQ(resolved.error(), "unknown path");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KnownFolders, ::testing::ValuesIn(known_folder_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn::os
