// The update endpoint's answer: text from the network. Reading it may only ever end in an
// update that is newer than the running version, in nothing, or in an UpdateError.
#include "property.hpp"
#include "qyn/desktop/updater.hpp"

// The input is the running version, a line feed, then the endpoint's answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qyn::fuzz::check;
    const std::string_view text = qyn::fuzz::text_of(data, size);
    const std::size_t line_end = text.find('\n');
    const std::string_view current = text.substr(0, line_end);
    const std::string_view answer =
        line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

    std::optional<qyn::desktop::Update> update;
    try {
        update = qyn::desktop::read_update_answer(answer, current);
    } catch (const qyn::desktop::UpdateError&) {
        return 0;
    }
    if (!update) return 0;
    const auto offered = qyn::desktop::parse_semantic_version(update->version);
    const auto installed = qyn::desktop::parse_semantic_version(current);
    check(offered && installed && *offered > *installed, "an offered update is newer");
    check(offered->text() == update->version, "an offered version is in canonical form");
    return 0;
}
