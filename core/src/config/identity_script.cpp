#include "qyn/config/identity_script.hpp"

#include "qyn/base/utf8.hpp"

namespace qyn {
namespace {

/// The script puts the version between quotation marks unescaped, so a character that would
/// need escaping there could end the string early and run as code in every page.
bool is_forbidden(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F) || scalar == U'"' ||
           scalar == U'\\';
}

bool fits_unescaped(std::string_view version) {
    if (!is_valid_utf8(version)) return false;
    for (char32_t scalar : utf8_scalars(version)) {
        if (is_forbidden(scalar)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> identity_script(std::string_view version, Role role) {
    if (!fits_unescaped(version)) return std::nullopt;
    std::string script = "window.__ZEM_SHELL__ = Object.freeze({ version: \"";
    script += version;
    script += "\", role: \"";
    script += to_text(role);
    script += "\" });";
    return script;
}

}  // namespace qyn
