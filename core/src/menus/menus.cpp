#include "qyn/menus/menus.hpp"

#include <vector>

#include "qyn/base/url.hpp"
#include "qyn/updates/update_flow.hpp"
#include "qyn/windows/fullscreen.hpp"
#include "qyn/windows/main_window.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {
namespace {

using desktop::MenuItemSpec;

const MenuItemSpec change_server{"change_server", "Change Server Address...", true, {}};
const MenuItemSpec check_updates{"check_updates", "Check for Updates...", true, {}};
const MenuItemSpec open_tv_window_item{"open_tv_window", "Open TV window", false, {}};
const MenuItemSpec toggle_tv_fullscreen{"toggle_tv_fullscreen", "Toggle TV Full Screen", false,
                                        false};
const MenuItemSpec toggle_fullscreen_item{"toggle_fullscreen", "Toggle Full Screen", true, {}};

std::vector<MenuItemSpec> role_items(Role role) {
    switch (role) {
        case Role::admin: return {open_tv_window_item, toggle_tv_fullscreen, check_updates};
        case Role::client: return {change_server, check_updates};
        case Role::tv: return {toggle_fullscreen_item, check_updates};
    }
    return {};
}

}  // namespace

RoleMenu build_role_menu(desktop::App& app, Role role) {
    RoleMenu built{app.build_menu(role_items(role)), nullptr, nullptr};
    if (role == Role::admin) {
        built.open_tv_item = built.menu.item(open_tv_window_item.id);
        built.toggle_tv_fullscreen_item = built.menu.item(toggle_tv_fullscreen.id);
    }
    return built;
}

desktop::Menu build_tv_window_menu(desktop::App& app) {
    return app.build_menu(role_items(Role::tv));
}

MenuAction menu_action(Role role, std::string_view item_id) {
    if (item_id == check_updates.id) return MenuAction::update_flow;
    if (item_id == change_server.id) {
        return role == Role::client ? MenuAction::technician_panel : MenuAction::none;
    }
    if (item_id == open_tv_window_item.id) {
        return role == Role::admin ? MenuAction::open_tv_window : MenuAction::none;
    }
    if (item_id == toggle_tv_fullscreen.id) {
        return role == Role::admin ? MenuAction::toggle_tv_fullscreen : MenuAction::none;
    }
    if (item_id == toggle_fullscreen_item.id) {
        // On admin this item exists only in the TV window's own menu, so it acts on that window.
        switch (role) {
            case Role::admin: return MenuAction::toggle_tv_fullscreen;
            case Role::client: return MenuAction::none;
            case Role::tv: return MenuAction::toggle_main_fullscreen;
        }
    }
    return MenuAction::none;
}

void handle_menu_event(desktop::App& app, Role role, const std::string& item_id) {
    switch (menu_action(role, item_id)) {
        case MenuAction::none: return;
        case MenuAction::technician_panel: open_technician_panel(app); return;
        case MenuAction::update_flow: start_update_flow(app, role); return;
        case MenuAction::open_tv_window: open_tv_window(app); return;
        case MenuAction::toggle_tv_fullscreen: toggle_fullscreen(app, tv_window_label); return;
        case MenuAction::toggle_main_fullscreen: toggle_main_window_fullscreen(app); return;
    }
}

void open_technician_panel(desktop::App& app) {
    auto main = app.window(main_window_label);
    if (!main->exists()) return;
    // The bootstrap page's own address: when it is already shown, only the fragment changes
    // and the page opens its panel without a reload.
    main->navigate(std::string(desktop::asset_origin) + "/index.html#technician");
}

bool is_admin_interface(std::string_view address) {
    auto url = parse_url(address);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
    const std::string_view path = url->path;
    if (path == "/admin") return true;
    if (!path.starts_with("/admin/")) return false;
    return path != "/admin/login" && !path.starts_with("/admin/login/");
}

}  // namespace qyn
