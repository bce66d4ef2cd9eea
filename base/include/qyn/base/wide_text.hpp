// UTF-8, the shell's text everywhere, to and from the UTF-16 of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace qyn {

/// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view text);
/// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace qyn
