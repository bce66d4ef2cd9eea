// A line of the shop server's standard output, as the milestone reader sees it: the server
// prints what it likes, and only exact milestone objects may count.
#include <nlohmann/json.hpp>

#include "property.hpp"
#include "qyn/base/json_top_level.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/supervision/milestones.hpp"

namespace {

using qyn::fuzz::check;

// A field as the milestone keeps it: cut to the budget, between two characters, and never
// shorter than that needs.
void check_shortened(const std::optional<std::string>& kept, const nlohmann::json& document,
                     const char* key, std::size_t limit = qyn::milestone_text_limit) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) {
        check(!kept, "a field that is no text counts as absent");
        return;
    }
    check(kept.has_value(), "a text field is kept");
    const std::string& full = found->get_ref<const std::string&>();
    check(kept->size() <= limit, "a kept field is within its budget");
    check(full.starts_with(*kept), "a kept field is the beginning of the sent one");
    check(qyn::is_valid_utf8(*kept), "a kept field ends between two characters");
    if (kept->size() < full.size()) {
        const std::string_view rest = std::string_view(full).substr(kept->size());
        const std::size_t next = qyn::encode_utf8(qyn::utf8_scalars(rest).substr(0, 1)).size();
        check(kept->size() + next > limit,
              "a field is cut only where the next character would not fit");
    }
}

// The escapes of lone surrogates are replaced in place, each by the escape of U+FFFD, and no
// other byte changes.
void check_repaired(std::string_view line, const std::string& repaired) {
    constexpr std::string_view replacement = "\\ufffd";
    check(repaired.size() == line.size(), "a repair keeps the line's length");
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == repaired[at]) continue;
        bool inside_replacement = false;
        for (std::size_t start = at >= 5 ? at - 5 : 0; start <= at; ++start) {
            inside_replacement |= repaired.compare(start, replacement.size(), replacement) == 0;
        }
        check(inside_replacement, "a repair changes nothing but escapes");
    }
    check(!qyn::replace_lone_surrogate_escapes(repaired),
          "a repaired line holds no lone surrogate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = qyn::fuzz::text_of(data, size);
    const auto milestone = qyn::parse_milestone_line(line);

    // Node.js writes the escape of half a surrogate pair where it cut a text inside one; a
    // plain JSON reader refuses it, the shell reads it as U+FFFD.
    const auto repaired = qyn::replace_lone_surrogate_escapes(line);
    if (repaired) check_repaired(line, *repaired);
    const std::string_view readable = repaired ? std::string_view(*repaired) : line;

    // The milestone the whole line means to a plain JSON reader, for which a repeated key
    // counts with its last value, as it does for the shell.
    const auto document = nlohmann::json::parse(readable.begin(), readable.end(), nullptr, false);
    const bool marked = !document.is_discarded() && document.is_object() &&
                        document.value("qyn", nlohmann::json()) == "boot" &&
                        document.contains("step") && document["step"].is_string() &&
                        document.contains("state") && document["state"].is_string();
    // NUL bytes and a byte-order mark end a JSON reader's text early or are skipped by it; the
    // shell refuses both.
    const bool refused_anyway =
        line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF");
    if (!milestone) {
        check(!marked || refused_anyway, "every marked boot object is a milestone");
        return 0;
    }
    check(marked, "a milestone is a whole-line object with the marker, a step and a state");
    check_shortened(std::optional<std::string>(milestone->state), document, "state",
                    qyn::milestone_state_limit);
    check_shortened(std::optional<std::string>(milestone->step), document, "step");
    check_shortened(milestone->error, document, "error");
    check_shortened(milestone->detail, document, "detail");

    // boot_milestones answers with these; a text the JSON writer refused would throw there.
    const std::string answer = qyn::milestones_to_json({*milestone}).dump();
    check(!answer.empty(), "the milestone is written as JSON");
    return 0;
}
