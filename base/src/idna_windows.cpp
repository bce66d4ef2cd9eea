// Domain names through the system's own IDNA conversion (IdnToAscii: IDNA2008 with the
// UTS #46 mapping since Windows 8), so that the Windows build carries no ICU of its own.
#include <windows.h>

#include "idna.hpp"
#include "qyn/base/wide_text.hpp"

namespace qyn {

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    const std::wstring wide = widen(domain);
    if (wide.empty()) return std::nullopt;
    wchar_t ascii[1024];  // longer than any name the conversion accepts
    const int length = ::IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), ascii,
                                    static_cast<int>(std::size(ascii)));
    if (length <= 0) return std::nullopt;
    return narrow(std::wstring_view(ascii, static_cast<std::size_t>(length)));
}

}  // namespace qyn
