#include "qyn/menus/menus.hpp"

#include <array>
#include <optional>

#include "qyn/base/url.hpp"
#include "qyn/updates/update_flow.hpp"
#include "qyn/windows/fullscreen.hpp"
#include "qyn/windows/main_window.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {
namespace {

/// One value for each role; roles left out of an initializer get the type's default.
template <class T>
struct PerRole {
    T admin{};
    T client{};
    T tv{};

    constexpr T on(Role role) const {
        switch (role) {
            case Role::admin: return admin;
            case Role::client: return client;
            case Role::tv: return tv;
        }
        return T{};
    }
};

/// One item of the menu bars.
struct MenuItemRow {
    std::string_view id;      // what the menu-event handler receives
    std::string_view text;    // shown as written: three full stops, no ellipsis character
    PerRole<bool> stands_on;  // the role menus it stands on; the TV window gets the tv one
    bool enabled = true;      // when built
    std::optional<bool> checked = std::nullopt;  // set: a check item, its mark when built
    PerRole<MenuAction> action;                  // what an activation does on each role
    MenuItemFollows follows = MenuItemFollows::nothing;
};

constexpr PerRole<bool> every_role{.admin = true, .client = true, .tv = true};

// Every item of every bar, in the order they stand from left to right.
constexpr std::array menu_items{
    MenuItemRow{
        .id = "change_server",
        .text = "Change Server Address...",
        .stands_on = {.client = true},
        .action = {.client = MenuAction::technician_panel},
    },
    MenuItemRow{
        .id = "open_tv_window",
        .text = "Open TV window",
        .stands_on = {.admin = true},
        .enabled = false,
        .action = {.admin = MenuAction::open_tv_window},
        .follows = MenuItemFollows::admin_interface,
    },
    MenuItemRow{
        .id = "toggle_tv_fullscreen",
        .text = "Toggle TV Full Screen",
        .stands_on = {.admin = true},
        .enabled = false,
        .checked = false,
        .action = {.admin = MenuAction::toggle_tv_fullscreen},
        .follows = MenuItemFollows::tv_window,
    },
    MenuItemRow{
        .id = "toggle_fullscreen",
        .text = "Toggle Full Screen",
        .stands_on = {.tv = true},
        // On admin this item stands only in the TV window's own menu, so it acts on that
        // window; the handler never asks which window an item belongs to.
        .action = {.admin = MenuAction::toggle_tv_fullscreen,
                   .tv = MenuAction::toggle_main_fullscreen},
    },
    MenuItemRow{
        .id = "check_updates",
        .text = "Check for Updates...",
        .stands_on = every_role,
        .action = {.admin = MenuAction::update_flow,
                   .client = MenuAction::update_flow,
                   .tv = MenuAction::update_flow},
    },
};

const MenuItemRow* find_row(std::string_view id) {
    for (const MenuItemRow& row : menu_items) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

/// Each build makes its items anew, so no two bars share one.
desktop::Menu build_items_of(desktop::App& app, Role role) {
    std::vector<desktop::MenuItemSpec> specs;
    for (const MenuItemRow& row : menu_items) {
        if (!row.stands_on.on(role)) continue;
        specs.push_back({std::string(row.id), std::string(row.text), row.enabled, row.checked});
    }
    return app.build_menu(specs);
}

}  // namespace

RoleMenu build_role_menu(desktop::App& app, Role role) {
    RoleMenu built{build_items_of(app, role), {}};
    for (const MenuItemRow& row : menu_items) {
        if (!row.stands_on.on(role) || row.follows == MenuItemFollows::nothing) continue;
        if (auto item = built.menu.item(row.id)) {
            built.following.push_back({std::move(item),
                                       row.follows,
                                       row.checked.has_value(),
                                       {row.enabled, row.checked.value_or(false)}});
        }
    }
    return built;
}

desktop::Menu build_tv_window_menu(desktop::App& app) {
    return build_items_of(app, Role::tv);
}

MenuAction menu_action(Role role, std::string_view item_id) {
    const MenuItemRow* row = find_row(item_id);
    return row ? row->action.on(role) : MenuAction::none;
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
