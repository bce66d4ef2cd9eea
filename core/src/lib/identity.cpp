#include "qyn/lib/identity.hpp"

namespace qyn {
namespace {

/// The next Unicode scalar value of UTF-8 text, advancing past it; nothing for a malformed,
/// overlong or surrogate sequence.
std::optional<char32_t> next_scalar(std::string_view& text) {
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        length = 1;
        scalar = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        scalar = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        scalar = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        scalar = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto continuation = static_cast<unsigned char>(text[i]);
        if ((continuation & 0xC0) != 0x80) return std::nullopt;
        scalar = (scalar << 6) | (continuation & 0x3F);
    }
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return std::nullopt;
    }
    text.remove_prefix(length);
    return scalar;
}

/// The script puts the version between quotation marks unescaped, so a character that would
/// need escaping there could end the string early and run as code in every page.
bool is_forbidden(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F) || scalar == U'"' ||
           scalar == U'\\';
}

bool fits_unescaped(std::string_view version) {
    while (!version.empty()) {
        const auto scalar = next_scalar(version);
        if (!scalar || is_forbidden(*scalar)) return false;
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
