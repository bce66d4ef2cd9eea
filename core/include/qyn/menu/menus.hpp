// The native menu of each role and what its items do.
#pragma once

#include <memory>
#include <string>

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

struct RoleMenu {
    desktop::Menu menu;
    // Admin only: the two items the TV menu watcher keeps in step with the windows.
    std::shared_ptr<desktop::MenuItem> open_tv_item;
    std::shared_ptr<desktop::MenuItem> toggle_tv_fullscreen_item;
};

/// Builds the role's menu bar; throws desktop::Error when an item cannot be made.
RoleMenu build_role_menu(desktop::App& app, Role role);

/// Builds the menu of the TV window, items made anew.
desktop::Menu build_tv_window_menu(desktop::App& app);

/// Acts on an activated item by role; unknown identifiers are ignored.
void handle_menu_event(desktop::App& app, Role role, const std::string& item_id);

}  // namespace qyn
