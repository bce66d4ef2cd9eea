// The two UTF-8 repairs the server's output needs: decoding untrusted bytes, and cutting a text
// to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qyn {

/// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// The longest beginning of valid UTF-8 text that holds at most max_bytes bytes and ends
/// between two characters.
std::string_view shorten_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace qyn
