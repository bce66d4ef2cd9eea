/*
 * Declares the shell's menu items and which role gets which, and builds native menus from them.
 * For admin it also keeps handles to the TV window items.
 */
#include "qyn/menu/menus.hpp"

#include <vector>

namespace qyn {
namespace {

using desktop::MenuItemSpec;

const MenuItemSpec change_server{"change_server", "Change Server Address...", true, {}};
const MenuItemSpec check_updates{"check_updates", "Check for Updates...", true, {}};
const MenuItemSpec open_tv_window{"open_tv_window", "Open TV window", false, {}};
const MenuItemSpec toggle_tv_fullscreen{"toggle_tv_fullscreen", "Toggle TV Full Screen", false,
                                        false};
const MenuItemSpec toggle_fullscreen{"toggle_fullscreen", "Toggle Full Screen", true, {}};

std::vector<MenuItemSpec> role_items(Role role) {
    switch (role) {
        // A role outside these three gets an empty menu.
        case Role::admin: return {open_tv_window, toggle_tv_fullscreen, check_updates};
        case Role::client: return {change_server, check_updates};
        case Role::tv: return {toggle_fullscreen, check_updates};
    }
    return {};
}

}  // namespace

RoleMenu build_role_menu(desktop::App& app, Role role) {
    // The two item handles stay null on client and tv, so callers must check them before use.
    RoleMenu built{app.build_menu(role_items(role)), nullptr, nullptr};
    if (role == Role::admin) {
        built.open_tv_item = built.menu.item(open_tv_window.id);
        built.toggle_tv_fullscreen_item = built.menu.item(toggle_tv_fullscreen.id);
    }
    return built;
}

desktop::Menu build_tv_window_menu(desktop::App& app) {
    // The TV window reuses the tv role's items.
    return app.build_menu(role_items(Role::tv));
}

void handle_menu_event(desktop::App&, Role, const std::string&) {}

}  // namespace qyn
