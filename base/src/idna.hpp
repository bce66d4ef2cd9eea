// A domain name converted to ASCII as the URL Standard's domain-to-ASCII does, by the
// platform's converter. Part of URL reading; not for other callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qyn {

/// The name, UTF-8 with some non-ASCII character, as ASCII ("xn--" labels); nothing when it is
/// not a valid name.
std::optional<std::string> uts46_to_ascii(std::string_view domain);

}  // namespace qyn
