// The native menu of each role and what its items do.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

/// What an activated item does on a role.
enum class MenuAction {
    none,
    technician_panel,        // the bootstrap page with its technician panel, in "main"
    update_flow,             // the update check, on a thread of its own
    open_tv_window,          // open or focus the TV window
    toggle_tv_fullscreen,    // full screen of the window labelled "tv"
    toggle_main_fullscreen,  // the tv role's main window, with its Escape shortcut
};

MenuAction menu_action(Role role, std::string_view item_id);

/// Acts on an activated item by role; unknown identifiers are ignored.
void handle_menu_event(desktop::App& app, Role role, const std::string& item_id);

/// Navigates "main" to the bootstrap page's technician panel; nothing without a main window.
void open_technician_panel(desktop::App& app);

/// Whether an address is a page of the server's admin interface behind its sign-in: http(s)
/// with the path "/admin" or below it, the sign-in page "/admin/login" and below excluded.
bool is_admin_interface(std::string_view address);

}  // namespace qyn
