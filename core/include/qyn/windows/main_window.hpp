#pragma once

#include <string_view>

#include "qyn/config/role.hpp"

namespace qyn {

struct MainWindowLook {
    std::string_view title;
    int width;  // inner size, logical pixels
    int height;
};

inline constexpr std::string_view main_window_label = "main";

constexpr MainWindowLook main_window_look(Role role) {
    switch (role) {
        case Role::admin: return {"QYN Admin", 1100, 800};
        case Role::client: return {"QYN Client", 1024, 768};
        case Role::tv: return {"QYN TV", 1280, 720};
    }
    return {"QYN Admin", 1100, 800};
}

}  // namespace qyn
