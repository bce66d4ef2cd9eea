#pragma once

#include <string_view>

namespace qyn {

/// The machine's role, fixed per executable.
enum class Role { admin, client, tv };

constexpr std::string_view to_text(Role role) {
    switch (role) {
        case Role::admin: return "admin";
        case Role::client: return "client";
        case Role::tv: return "tv";
    }
    return "admin";
}

}  // namespace qyn
