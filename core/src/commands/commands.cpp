// The seven page commands. Role checks live here, in the host, so that a page cannot reach the
// server's output or start a server on a machine that has none, whatever it sends.
#include "qyn/commands/commands.hpp"

#include <array>
#include <string>
#include <string_view>

#include "qyn/config/shell_config.hpp"
#include "qyn/diagnostics/report.hpp"
#include "qyn/supervision/output_log.hpp"

namespace qyn {
namespace {

using desktop::Answer;
using nlohmann::ordered_json;

// Shared refusal text for the two handlers that return server output, so a page on any role but
// admin gets the same rejection from both.
constexpr std::string_view no_server_output = "no server output on this role";

// Only the admin role supervises a server, and every role check in this file goes through this one
// test.
bool supervises_server(Role role) {
    return role == Role::admin;
}

// An absent value becomes JSON null instead of a missing key, so the page always receives a
// `serverUrl` member.
ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

/// The bridge's own rejection for an argument it cannot hand to the handler.
Answer invalid_argument(std::string_view argument, std::string_view command,
                        std::string_view reason) {
    return Answer::reject("invalid args `" + std::string(argument) + "` for command `" +
                          std::string(command) + "`: " + std::string(reason));
}

// Reads the saved file on every call rather than caching it. `load_shell_config` falls back to a
// default config on any failure, so this handler always resolves. The answer keys keep their
// insertion order: role, serverUrl, serverLaunch.
Answer get_config(desktop::App& app, const AppState& state, const nlohmann::json&) {
    const ShellConfig config = load_shell_config(app.context().identifier);
    ordered_json answer = ordered_json::object();
    answer["role"] = to_text(state.role);
    answer["serverUrl"] = text_or_null(config.serverUrl);
    answer["serverLaunch"] =
        config.serverLaunch ? ordered_json(to_text(*config.serverLaunch)) : ordered_json(nullptr);
    return Answer::resolve(std::move(answer));
}

Answer save_config(desktop::App& app, const AppState&, const nlohmann::json& args) {
    constexpr std::string_view command = "save_config";
    constexpr std::string_view argument = "config";
    // The argument is read completely before anything is written, so a malformed one leaves
    // the stored file as it was.
    const auto found = args.find(argument);
    // A missing `config` key is rejected in the same wording as any other invalid argument, naming
    // the key.
    if (found == args.end()) {
        return invalid_argument(argument, command,
                                "missing required key `" + std::string(argument) + "`");
    }
    // Checks that the argument is an object and that each member has an accepted type. The
    // checker's error text becomes the rejection's reason.
    auto config = shell_config_from_argument(*found);
    if (!config) return invalid_argument(argument, command, config.error());

    // A write failure is a plain rejection rather than "invalid args", because the argument itself
    // was valid.
    if (auto saved = save_shell_config(app.context().identifier, config.value()); !saved) {
        return Answer::reject(saved.error());
    }
    return Answer::resolve(nullptr);
}

Answer connect(desktop::App& app, const AppState& state, const nlohmann::json&) {
    // On the client and tv roles this does nothing and still resolves with null, so a page can
    // call it on any role.
    if (supervises_server(state.role)) state.supervisor->connect(app, app.context().identifier);
    return Answer::resolve(nullptr);
}

// Resolves on every role with the supervisor's status as text.
Answer server_status(desktop::App&, const AppState& state, const nlohmann::json&) {
    return Answer::resolve(to_text(state.supervisor->status()));
}

Answer boot_milestones(desktop::App&, const AppState& state, const nlohmann::json&) {
    if (!supervises_server(state.role)) return Answer::reject(std::string(no_server_output));
    return Answer::resolve(milestones_to_json(state.supervisor->boot_milestones()));
}

// Only admin passes a supervisor status. On other roles it is nullopt, and the report prints "not
// supervised".
Answer save_diagnostics(desktop::App& app, const AppState& state, const nlohmann::json&) {
    DiagnosticsRequest request{
        .role = state.role,
        .supervisor = supervises_server(state.role)
                          ? std::optional<SupervisorStatus>(state.supervisor->status())
                          : std::nullopt,
        .version = app.context().version,
        .identifier = app.context().identifier,
    };
    // Qualified so that it calls the report writer, not this handler of the same name.
    auto saved = qyn::save_diagnostics(request);
    if (!saved) return Answer::reject(saved.error());
    ordered_json answer = ordered_json::object();
    // This is the folder as shown to the user: the desktop name, or the whole home path as text.
    answer["folder"] = saved.value().folder;
    answer["fileName"] = saved.value().file_name;
    return Answer::resolve(std::move(answer));
}

Answer server_output_tail(desktop::App& app, const AppState& state, const nlohmann::json&) {
    if (!supervises_server(state.role)) return Answer::reject(std::string(no_server_output));
    auto log = output_log_path(app.context().identifier);
    if (!log) return Answer::reject(log.error());
    // Only the last `page_tail_bytes` bytes of the log are sent to the page.
    return Answer::resolve(read_output_tail(log.value(), page_tail_bytes));
}

// A plain function pointer keeps the table below `constexpr`, and every handler shares one
// signature whether or not it reads `args`.
struct Command {
    std::string_view name;
    Answer (*handler)(desktop::App&, const AppState&, const nlohmann::json& args);
};

// Each name must appear once, because dispatch stops at the first match.
constexpr std::array commands{
    Command{"get_config", get_config},
    Command{"save_config", save_config},
    Command{"connect", connect},
    Command{"server_status", server_status},
    Command{"boot_milestones", boot_milestones},
    Command{"save_diagnostics", save_diagnostics},
    Command{"server_output_tail", server_output_tail},
};

}  // namespace

// Compares the command name exactly against each entry in turn. nullopt means the name is not one
// of these commands, so the caller can handle it elsewhere.
std::optional<desktop::Answer> dispatch_command(desktop::App& app, const AppState& state,
                                                const desktop::Invocation& call) {
    for (const Command& command : commands) {
        if (command.name == call.command) return command.handler(app, state, call.args);
    }
    return std::nullopt;
}

}  // namespace qyn
