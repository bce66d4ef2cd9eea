// What every harness shares: its input as text, and what it does when a property fails: say
// which one and crash, so that libFuzzer keeps the input that shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace qyn::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property does not hold: %s\n", property);
    std::abort();
}

/// The text before the first NUL byte and the text after it; without one, the fallback for the
/// first part and the whole text as the second.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text,
                                                                  std::string_view fallback) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return {fallback, text};
    return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace qyn::fuzz
