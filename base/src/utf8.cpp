#include "qyn/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qyn {
namespace {

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

/// One step of decoding: a scalar value and how many bytes it took, or, for an invalid
/// sequence, no value and the length of its maximal invalid subpart (at least 1).
struct Step {
    bool valid;
    char32_t scalar;
    std::size_t length;
};

Step decode_step(std::string_view bytes) {
    const auto at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return {true, lead, 1};
    std::size_t length = 0;
    char32_t scalar = 0;
    // The second byte's range also rules out overlong forms, surrogates and values above
    // U+10FFFF, so that an invalid subpart ends exactly where the standard says it does.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {false, 0, 1};
    }
    for (std::size_t index = 1; index < length; ++index) {
        if (index >= bytes.size()) return {false, 0, index};
        const unsigned char byte = at(index);
        const bool fits =
            index == 1 ? byte >= second_low && byte <= second_high : is_continuation(byte);
        if (!fits) return {false, 0, index};
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return {true, scalar, length};
}

/// Where the run of ASCII bytes that starts at position ends. Eight bytes are looked at in one
/// step: output is mostly ASCII, and this is the loop every byte of it goes through.
std::size_t ascii_run_end(std::string_view bytes, std::size_t position) {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    while (bytes.size() - position >= sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + position, sizeof word);
        if ((word & high_bits) != 0) break;
        position += sizeof word;
    }
    while (position < bytes.size() && static_cast<unsigned char>(bytes[position]) < 0x80) {
        ++position;
    }
    return position;
}

/// Calls on_valid(run) for each run of valid UTF-8 and on_invalid(step) for each maximal
/// invalid subpart; runs are passed on whole, so that valid text is copied, not decoded.
template <class OnValid, class OnInvalid>
void walk_runs(std::string_view bytes, OnValid&& on_valid, OnInvalid&& on_invalid) {
    std::size_t run_start = 0;
    std::size_t position = 0;
    while (position < bytes.size()) {
        position = ascii_run_end(bytes, position);
        if (position == bytes.size()) break;
        const Step step = decode_step(bytes.substr(position));
        if (step.valid) {
            position += step.length;
            continue;
        }
        if (position > run_start) on_valid(bytes.substr(run_start, position - run_start));
        on_invalid(step);
        position += step.length;
        run_start = position;
    }
    if (position > run_start) on_valid(bytes.substr(run_start, position - run_start));
}

/// Calls on_ascii(run) for each run of ASCII bytes and on_step(step, bytes) for everything
/// else: every scalar value, for those who need them one by one.
template <class OnAscii, class OnStep>
void walk(std::string_view bytes, OnAscii&& on_ascii, OnStep&& on_step) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t ascii_end = ascii_run_end(bytes, position);
        if (ascii_end > position) on_ascii(bytes.substr(position, ascii_end - position));
        position = ascii_end;
        if (position == bytes.size()) break;
        const Step step = decode_step(bytes.substr(position));
        on_step(step, bytes.substr(position, step.length));
        position += step.length;
    }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    append_utf8_lossy(text, bytes);
    return text;
}

void append_utf8_lossy(std::string& text, std::string_view bytes) {
    text.reserve(text.size() + bytes.size());
    walk_runs(
        bytes, [&](std::string_view valid) { text.append(valid); },
        [&](const Step&) { text.append(replacement_bytes); });
}

std::u32string utf8_scalars(std::string_view bytes) {
    std::u32string scalars;
    scalars.reserve(bytes.size());
    walk(
        bytes, [&](std::string_view ascii) { scalars.append(ascii.begin(), ascii.end()); },
        [&](const Step& step, std::string_view) {
            scalars.push_back(step.valid ? step.scalar : replacement_character);
        });
    return scalars;
}

std::string encode_utf8(std::u32string_view scalars) {
    std::string bytes;
    bytes.reserve(scalars.size());
    for (char32_t c : scalars) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_character;
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    walk_runs(
        bytes, [](std::string_view) {}, [&](const Step&) { valid = false; });
    return valid;
}

std::string_view shorten_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

}  // namespace qyn
