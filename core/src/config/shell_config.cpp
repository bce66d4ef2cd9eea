/*
 * Reads, checks and writes the shell's settings: a server address and a launch mode, stored in the
 * roaming data folder under the app identifier. A file may hold an object or a two-element array
 * and is refused if any key repeats. `load_shell_config` turns every failure into a default
 * `ShellConfig`, so a damaged file acts as no settings. Page arguments go through the same member
 * checks but must be an object. Saving creates the folder first and then writes both keys in fixed
 * order through a hand-built layout.
 */
#include "qyn/config/shell_config.hpp"

#include <utility>

#include "qyn/base/json_top_level.hpp"
#include "qyn/os/files.hpp"
#include "qyn/os/known_folders.hpp"

namespace qyn {
namespace {

using nlohmann::json;

constexpr std::string_view server_url_key = "serverUrl";
constexpr std::string_view server_launch_key = "serverLaunch";

Result<std::optional<std::string>> read_server_url(const json* member) {
    // A missing or null member means no address. Any string, even an empty one, is kept exactly as
    // given.
    if (member == nullptr || member->is_null()) return std::optional<std::string>{};
    if (member->is_string()) return std::optional<std::string>{member->get<std::string>()};
    return Failure{"`serverUrl` must be a string or null"};
}

Result<std::optional<ServerLaunch>> read_server_launch(const json* member) {
    if (member == nullptr || member->is_null()) return std::optional<ServerLaunch>{};
    if (member->is_string()) {
        // Only the exact texts of the two launch modes are accepted, so "Dev" or " dev" fails the
        // same way as a number does.
        if (auto launch = server_launch_from_text(member->get_ref<const std::string&>())) {
            return std::optional<ServerLaunch>{*launch};
        }
    }
    return Failure{R"(`serverLaunch` must be "dev", "bundled" or null)"};
}

/// A missing member (nullptr) counts as null.
Result<ShellConfig> config_from_members(const json* server_url, const json* server_launch) {
    // The address is checked first, so when both members are wrong only its error is reported.
    auto url = read_server_url(server_url);
    if (!url) return Failure{url.error()};
    auto launch = read_server_launch(server_launch);
    if (!launch) return Failure{launch.error()};
    return ShellConfig{std::move(url).value(), launch.value()};
}

const json* member(const json& object, std::string_view key) {
    auto found = object.find(key);
    // The pointer points into `object` and is valid only while that JSON value lives.
    return found == object.end() ? nullptr : &*found;
}

Result<ShellConfig> config_from_object(const json& object) {
    return config_from_members(member(object, server_url_key), member(object, server_launch_key));
}

/// The file holds an object, or the two fields in order as a pair.
Result<ShellConfig> config_from_top_level(const json& top) {
    if (top.is_object()) return config_from_object(top);
    // In the pair form, element 0 is the address and element 1 the launch mode. Arrays of any
    // other length are refused.
    if (top.is_array() && top.size() == 2) return config_from_members(&top[0], &top[1]);
    return Failure{"neither an object nor a pair"};
}

std::string json_text(const std::optional<std::string>& text) {
    if (!text) return "null";
    // Escapes only the quotation mark, the backslash and control characters; everything else
    // stays UTF-8. Replacing invalid sequences keeps a save from failing on a damaged address.
    return json(*text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<ServerLaunch> server_launch_from_text(std::string_view text) {
    // Matching against `to_text` keeps each mode's spelling in one place for both reading and
    // writing.
    for (ServerLaunch launch : {ServerLaunch::dev, ServerLaunch::bundled}) {
        if (text == to_text(launch)) return launch;
    }
    return std::nullopt;
}

Result<std::filesystem::path> shell_config_path(std::string_view identifier) {
    auto roaming = os::known_folder(os::KnownFolder::roaming_data);
    if (!roaming) return Failure{roaming.error()};
    return roaming.value() / identifier / shell_config_file_name;
}

std::string shell_config_text(const ShellConfig& config) {
    std::optional<std::string> launch;
    if (config.serverLaunch) launch = std::string(to_text(*config.serverLaunch));
    return "{\n  \"" + std::string(server_url_key) + "\": " + json_text(config.serverUrl) +
           ",\n  \"" + std::string(server_launch_key) + "\": " + json_text(launch) + "\n}";
}

std::optional<ShellConfig> parse_shell_config(std::string_view text) {
    // A file that says two things about one key is unreadable, not "the last one wins".
    auto top = read_top_level_json(text);
    // Malformed JSON, a repeated key and a wrong member type all end as the same nullopt, so
    // callers lose the reason.
    if (!top || top->repeated_key) return std::nullopt;
    auto config = config_from_top_level(top->value);
    if (!config) return std::nullopt;
    return config.value();
}

Result<ShellConfig> shell_config_from_argument(const nlohmann::json& argument) {
    // Unlike the file, the page may not send the pair form. The error names the type actually
    // found, e.g. "array".
    if (!argument.is_object()) {
        return Failure{"expected an object with `serverUrl` and `serverLaunch`, found " +
                       std::string(argument.type_name())};
    }
    return config_from_object(argument);
}

ShellConfig load_shell_config(std::string_view identifier) {
    auto path = shell_config_path(identifier);
    if (!path) return {};
    auto text = os::read_file(path.value());
    if (!text) return {};
    return parse_shell_config(text.value()).value_or(ShellConfig{});
}

Status save_shell_config(std::string_view identifier, const ShellConfig& config) {
    auto path = shell_config_path(identifier);
    if (!path) return Failure{path.error()};
    // The folder is created before writing, because the identifier's subfolder may not exist on a
    // first save.
    if (auto created = os::create_folders(path.value().parent_path()); !created) return created;
    return os::write_file(path.value(), shell_config_text(config));
}

}  // namespace qyn
