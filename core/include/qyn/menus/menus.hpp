// The native menu of each role: one table of items, each with its text, the role menus it
// stands on, its state when built, what it does on each role and what its state follows.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

/// What an activated item does.
enum class MenuAction {
    none,
    technician_panel,        // the bootstrap page with its technician panel, in "main"
    update_flow,             // the update check, on a thread of its own
    open_tv_window,          // open or focus the TV window
    toggle_tv_fullscreen,    // full screen of the window labelled "tv"
    toggle_main_fullscreen,  // the tv role's main window, with its Escape shortcut
};

/// What an item's enabled state and check mark follow while the shell runs; the TV menu
/// watcher keeps every item that follows something in step with the windows.
enum class MenuItemFollows {
    nothing,          // as built, for good
    admin_interface,  // enabled while "main" shows the server's admin interface
    tv_window,        // enabled while the TV window is open, checked while it is full screen
};

/// The enabled state and check mark of an item; plain items are never checked.
struct MenuItemState {
    bool enabled = false;
    bool checked = false;
    bool operator==(const MenuItemState&) const = default;
};

/// A built item whose state follows the windows, with the state it was built with.
struct FollowingMenuItem {
    std::shared_ptr<desktop::MenuItem> item;
    MenuItemFollows follows = MenuItemFollows::nothing;
    bool check_item = false;
    MenuItemState built;
};

struct RoleMenu {
    desktop::Menu menu;
    /// The items the TV menu watcher keeps in step; none on a role without such items.
    std::vector<FollowingMenuItem> following;
};

/// Builds the role's menu bar; throws desktop::Error when an item cannot be made.
RoleMenu build_role_menu(desktop::App& app, Role role);

/// Builds the menu of the TV window: the tv role's items, made anew.
desktop::Menu build_tv_window_menu(desktop::App& app);

MenuAction menu_action(Role role, std::string_view item_id);

/// Acts on an activated item by role; unknown identifiers are ignored.
void handle_menu_event(desktop::App& app, Role role, const std::string& item_id);

/// Navigates "main" to the bootstrap page's technician panel; nothing without a main window.
void open_technician_panel(desktop::App& app);

/// Whether an address is a page of the server's admin interface behind its sign-in: http(s)
/// with the path "/admin" or below it, the sign-in page "/admin/login" and below excluded.
bool is_admin_interface(std::string_view address);

}  // namespace qyn
