// The per-user shell configuration that the technician panel edits: shell-config.json in the
// roaming data folder, under the bundle identifier. Read anew on every use, never cached, so a
// file edited by hand counts from the next read on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qyn/base/result.hpp"

namespace qyn {

/// How the admin shell starts the shop server.
enum class ServerLaunch { dev, bundled };

constexpr std::string_view to_text(ServerLaunch launch) {
    switch (launch) {
        case ServerLaunch::dev: return "dev";
        case ServerLaunch::bundled: return "bundled";
    }
    return "dev";
}

/// Matches the exact texts, letter case included.
std::optional<ServerLaunch> server_launch_from_text(std::string_view text);

/// An unset field and a field set to null are the same thing; an empty address is set.
struct ShellConfig {
    std::optional<std::string> serverUrl;
    std::optional<ServerLaunch> serverLaunch;

    bool operator==(const ShellConfig&) const = default;
};

inline constexpr std::string_view shell_config_file_name = "shell-config.json";

/// <roaming data>/<identifier>/shell-config.json, or "unknown path".
Result<std::filesystem::path> shell_config_path(std::string_view identifier);

/// Never fails: a missing, unreadable or damaged file gives the default, and nothing is
/// reported, so a damaged file behaves like a missing one until the next save replaces it.
ShellConfig load_shell_config(std::string_view identifier);

/// Creates the missing folders and writes the file in place; the failure is "unknown path" or
/// the operating system's error text.
Status save_shell_config(std::string_view identifier, const ShellConfig& config);

/// The file's text: four lines, two-space indentation, both keys always, no final line break.
std::string shell_config_text(const ShellConfig& config);

/// Reads a file's text; nothing when it is not a readable configuration.
std::optional<ShellConfig> parse_shell_config(std::string_view text);

/// Reads the `config` argument of save_config: an object, read with the file's field rules;
/// the failure says what is wrong with it.
Result<ShellConfig> shell_config_from_argument(const nlohmann::json& argument);

}  // namespace qyn
