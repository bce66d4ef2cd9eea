// UTF-8 as the shell meets it: bytes from a child, a file name or a packaged setting that may
// not be UTF-8 at all. One decoder serves every reader, so that the same bytes become the same
// text wherever they show up (the output log, a download's name, a banner).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qyn {

inline constexpr char32_t replacement_character = U'\uFFFD';

/// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD (the rule of
/// the Unicode standard's "best practice" that browsers follow too).
std::string decode_utf8_lossy(std::string_view bytes);

/// decode_utf8_lossy(bytes) appended to text: for a caller that keeps one buffer across calls.
void append_utf8_lossy(std::string& text, std::string_view bytes);

/// The Unicode scalar values of the bytes, decoded by the same rule as decode_utf8_lossy.
std::u32string utf8_scalars(std::string_view bytes);

/// The scalar values as UTF-8; a value that is not a scalar value becomes U+FFFD.
std::string encode_utf8(std::u32string_view scalars);

/// Whether the bytes are UTF-8 throughout (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

/// The longest beginning of valid UTF-8 text that holds at most max_bytes bytes and ends
/// between two characters.
std::string_view shorten_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace qyn
