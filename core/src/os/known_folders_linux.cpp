// The per-user folders as the XDG base directory and user-dirs conventions define them.
#include "qyn/os/known_folders.hpp"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace qyn::os {
namespace {

namespace fs = std::filesystem;

const Failure unknown_path{"unknown path"};

/// An environment variable that names a folder. The XDG conventions declare relative values
/// invalid: they would make the shell's files depend on its working directory.
std::optional<fs::path> absolute_folder_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path folder(value);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

std::optional<fs::path> home_from_account() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        fs::path home(found->pw_dir);
        if (!home.is_absolute()) return std::nullopt;
        return home;
    }
}

/// $HOME when it is set; the account's home only when it is not, as every XDG reader does.
/// A HOME that is set but relative is unusable rather than a reason to look elsewhere.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return home_from_account();
    fs::path folder(home);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

std::optional<fs::path> xdg_folder(const char* variable, const char* default_below_home) {
    if (auto folder = absolute_folder_from_env(variable)) return folder;
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / default_below_home;
}

std::string_view trim_leading_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

/// The folder of one `XDG_DESKTOP_DIR="..."` line of user-dirs.dirs, or nothing when the line
/// is about another folder or its value is not one of the two forms the format allows:
/// "$HOME" optionally followed by "/...", or an absolute path.
std::optional<fs::path> desktop_from_line(std::string_view line, const fs::path& home) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR";
    line = trim_leading_blanks(line);
    if (!line.starts_with(key)) return std::nullopt;
    line = trim_leading_blanks(line.substr(key.size()));
    if (!line.starts_with('=')) return std::nullopt;
    line = trim_leading_blanks(line.substr(1));
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    const auto closing_quote = line.rfind('"');
    if (closing_quote == std::string_view::npos) return std::nullopt;
    line = line.substr(0, closing_quote);

    // The file is written with shell quoting: a backslash keeps the next character as it is.
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value.push_back(line[i]);
    }

    constexpr std::string_view home_variable = "$HOME";
    if (value == home_variable) return home;
    if (value.starts_with(home_variable) && value[home_variable.size()] == '/') {
        const auto below_home = value.substr(home_variable.size() + 1);
        return below_home.empty() ? home : home / below_home;
    }
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
}

std::optional<fs::path> desktop_from_user_dirs(const fs::path& home) {
    auto config_home = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (!config_home) return std::nullopt;
    std::ifstream file(*config_home / "user-dirs.dirs");
    std::optional<fs::path> desktop;
    // Later lines win, as in the shell script the file is meant to be sourced as.
    for (std::string line; std::getline(file, line);) {
        if (auto folder = desktop_from_line(line, home)) desktop = std::move(folder);
    }
    return desktop;
}

std::optional<fs::path> resolve(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::roaming_data: return xdg_folder("XDG_CONFIG_HOME", ".config");
        case KnownFolder::local_data: return xdg_folder("XDG_DATA_HOME", ".local/share");
        case KnownFolder::desktop: {
            auto home = home_folder();
            if (!home) return std::nullopt;
            if (auto desktop = desktop_from_user_dirs(*home)) return desktop;
            return *home / "Desktop";
        }
        case KnownFolder::home: return home_folder();
    }
    return std::nullopt;
}

}  // namespace

Result<fs::path> known_folder(KnownFolder folder) {
    if (auto path = resolve(folder)) return std::move(*path);
    return unknown_path;
}

}  // namespace qyn::os
