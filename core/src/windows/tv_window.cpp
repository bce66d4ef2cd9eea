#include "qyn/windows/tv_window.hpp"

#include <atomic>
#include <exception>

#include "qyn/base/url.hpp"
#include "qyn/config/identity_script.hpp"
#include "qyn/config/local_server.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/windows/main_window.hpp"
#include "qyn/windows/page_zoom.hpp"
#include "qyn/windows/server_pages.hpp"
#include "windows/flag_claim.hpp"

namespace qyn {
namespace {

std::atomic<bool> tv_opening{false};

std::optional<desktop::Menu> tv_window_menu(desktop::App& app) {
    auto menu = app.find_state<TvWindowMenu>();
    if (!menu || !menu->build) return std::nullopt;
    try {
        return menu->build(app);
    } catch (const std::exception&) {
        return std::nullopt;  // the window goes without a menu of its own
    }
}

std::optional<desktop::Position> placement_for_new_tv_window(desktop::App& app) {
    if (!app.window(main_window_label)->exists()) return std::nullopt;
    return tv_window_position(app.monitors());
}

}  // namespace

std::string tv_server_address(const std::optional<std::string>& saved_server_url) {
    // Used as saved: spaces are not trimmed, so a damaged address opens nothing rather than
    // something the technician did not type.
    std::string base = saved_server_url && !saved_server_url->empty()
                           ? *saved_server_url
                           : std::string(local_server_address);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::optional<std::string> tv_window_address(const std::optional<std::string>& saved_server_url) {
    auto url = parse_url(tv_server_address(saved_server_url) + "/tv");
    if (!url) return std::nullopt;
    return url->serialize();
}

std::optional<desktop::Position> tv_window_position(const std::vector<desktop::Monitor>& monitors) {
    if (monitors.empty()) return std::nullopt;
    return monitors.size() >= 2 ? monitors[1].position : monitors[0].position;
}

void open_tv_window(desktop::App& app) {
    FlagClaim claim(tv_opening);
    if (!claim.claimed()) return;

    const ShellConfig config = load_shell_config(app.context().identifier);
    if (auto existing = app.window(tv_window_label); existing->exists()) {
        existing->set_focus();
        return;
    }
    auto address = tv_window_address(config.serverUrl);
    if (!address) return;

    desktop::WindowOptions options;
    options.label = tv_window_label;
    options.url = *address;
    options.title = tv_window_title;
    options.inner_size = tv_window_size;
    if (auto script = identity_script(app.context().version, Role::admin)) {
        options.init_scripts.push_back(*script);
    }
    options.menu = tv_window_menu(app);
    options.position = placement_for_new_tv_window(app);
    options.server_pages = tv_window_server_pages(app);
    // The same server's pages as the main window's: one web process serves both.
    options.share_web_process_with = std::string(main_window_label);
    keep_page_zoom(app, Role::admin, options);
    try {
        app.create_window(options);
    } catch (const std::exception&) {
        // No message: the menu item stays available for another try.
    }
}

}  // namespace qyn
