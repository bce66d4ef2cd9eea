#include "os/single_instance_message.hpp"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace qyn::os::single_instance {

std::string slot_name(std::string_view identifier, std::string_view executable) {
    std::string name;
    const auto append = [&](std::string_view text) {
        for (char c : text) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
            name += plain ? c : '_';
        }
    };
    append(identifier);
    name += '.';
    append(executable);
    return name;
}

// A command line or working folder need not be UTF-8 (a folder named in Latin-1, an argument a
// script made); such bytes travel as U+FFFD instead of failing the start.
std::string start_message(const SecondStart& start) {
    return nlohmann::json{
        {"argv", start.argv}, {"cwd", start.cwd}, {"activationToken", start.activation_token}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A copy from before activation tokens travelled sends none.
std::optional<SecondStart> read_start_message(std::string_view message) {
    try {
        const auto parsed = nlohmann::json::parse(message);
        return SecondStart{parsed.at("argv").get<std::vector<std::string>>(),
                           parsed.at("cwd").get<std::string>(),
                           parsed.value("activationToken", std::string())};
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qyn: a second start failed: %s\n", error.what());
        return std::nullopt;
    }
}

void hand_to(const std::function<void(SecondStart)>& on_start, SecondStart start) {
    try {
        on_start(std::move(start));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qyn: a second start failed: %s\n", error.what());
    } catch (...) {
        std::fputs("qyn: a second start failed with an unknown exception\n", stderr);
    }
}

}  // namespace qyn::os::single_instance
