// A download's proposed name comes from the shop server (or any page it links to), and the
// save dialog's answer names where the file goes. The cleaned name becomes one component of a
// path in the staging folder, so it must never name anything else.
#include <string>

#include "property.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/downloads/download_saving.hpp"

namespace {

using qyn::fuzz::check;

void check_clean_name(std::string_view proposed) {
    const std::string name = qyn::clean_download_name(proposed);
    check(!name.empty() && qyn::is_valid_utf8(name), "a cleaned name is UTF-8 and not empty");
    check(name != "." && name != "..", "a cleaned name is no folder reference");
    for (const char32_t c : qyn::utf8_scalars(name)) {
        check(c > 0x1F && !(c >= 0x7F && c <= 0x9F), "a cleaned name holds no control character");
        check(std::u32string_view(U"<>:\"/\\|?*").find(c) == std::u32string_view::npos,
              "a cleaned name holds none of the nine reserved characters");
    }
    check(!name.ends_with('.') && !name.ends_with(' '),
          "a cleaned name ends in neither a full stop nor a space");
    check(qyn::clean_download_name(name) == name, "cleaning a cleaned name changes nothing");
}

void check_chosen_path(std::string_view answer) {
    const auto path = qyn::chosen_local_path(answer);
    if (!path) return;
    check(path->is_absolute(), "a chosen path is absolute");
    if (answer.starts_with('/')) check(*path == answer, "a path answer is taken as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qyn::fuzz::text_of(data, size);
    check_clean_name(text);
    check_chosen_path(text);
    return 0;
}
