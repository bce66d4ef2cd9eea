#include <nlohmann/json.hpp>

#include "qyn/desktop/updater.hpp"

namespace qyn::desktop {
namespace {

using nlohmann::json;

std::string platform_key() {
    return std::string(update_target) + "-" + std::string(update_arch);
}

std::string required_text(const json& object, const char* field) {
    auto found = object.find(field);
    if (found == object.end() || !found->is_string()) {
        throw UpdateError(std::string("the update answer has no text field \"") + field + "\"");
    }
    return found->get<std::string>();
}

// Notes and the publication date are only shown or logged: an odd type is not worth a refusal.
std::string optional_text(const json& object, const char* field) {
    auto found = object.find(field);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::optional<Update> read_update_answer(std::string_view text, std::string_view current_version) {
    json answer = json::parse(text.begin(), text.end(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw UpdateError("the update answer is not a JSON object");
    }

    const std::string version_text = required_text(answer, "version");
    auto offered = parse_semantic_version(version_text);
    if (!offered) throw UpdateError("the update answer's version is not a semantic version");
    auto installed = parse_semantic_version(current_version);
    if (!installed) throw UpdateError("the installed version is not a semantic version");
    if (*offered <= *installed) return std::nullopt;

    Update update;
    update.version = offered->text();
    update.notes = optional_text(answer, "notes");
    update.pub_date = optional_text(answer, "pub_date");

    if (auto platforms = answer.find("platforms"); platforms != answer.end()) {
        if (!platforms->is_object())
            throw UpdateError("the update answer's platforms is no object");
        auto platform = platforms->find(platform_key());
        if (platform == platforms->end() || !platform->is_object()) {
            throw UpdateError("the update answer has no package for " + platform_key());
        }
        update.url = required_text(*platform, "url");
        update.signature = required_text(*platform, "signature");
    } else {
        update.url = required_text(answer, "url");
        update.signature = required_text(answer, "signature");
    }
    return update;
}

}  // namespace qyn::desktop
