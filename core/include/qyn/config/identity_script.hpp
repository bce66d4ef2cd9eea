#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qyn/config/role.hpp"

namespace qyn {

/// The one-line script that publishes window.__ZEM_SHELL__ to every top-frame document; nothing
/// when the version holds a character that would have to be escaped.
std::optional<std::string> identity_script(std::string_view version, Role role);

}  // namespace qyn
