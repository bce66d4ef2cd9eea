#include "qyn/menu/tv_window.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "qyn/config/config.hpp"
#include "qyn/lib/identity.hpp"
#include "qyn/lib/main_window.hpp"
#include "qyn/menu/menus.hpp"
#include "qyn/menu/url.hpp"

namespace qyn {
namespace {

// A request that finds its flag set is dropped, not queued: a second click or key press while
// the first is still at work would otherwise open a second window or undo the first toggle.
std::atomic<bool> tv_opening{false};
std::atomic<bool> main_toggling{false};

class FlagClaim {
   public:
    explicit FlagClaim(std::atomic<bool>& flag) : flag_(flag), claimed_(!flag.exchange(true)) {}
    ~FlagClaim() {
        if (claimed_) flag_.store(false);
    }
    FlagClaim(const FlagClaim&) = delete;
    FlagClaim& operator=(const FlagClaim&) = delete;

    bool claimed() const { return claimed_; }

   private:
    std::atomic<bool>& flag_;
    bool claimed_;
};

std::optional<desktop::Menu> tv_window_menu(desktop::App& app) {
    try {
        return build_tv_window_menu(app);
    } catch (const std::exception&) {
        return std::nullopt;  // the window goes without a menu of its own
    }
}

std::optional<desktop::Position> placement_for_new_tv_window(desktop::App& app) {
    if (!app.window(main_window_label)->exists()) return std::nullopt;
    return tv_window_position(app.monitors());
}

bool is_fullscreen_requested(const Url& url) {
    if (!url.query) return false;
    const auto fields = parse_form_fields(*url.query);
    return std::any_of(fields.begin(), fields.end(), [](const auto& field) {
        return field.first == "fullscreen" && field.second == "1";
    });
}

}  // namespace

std::optional<std::string> tv_window_address(const std::optional<std::string>& saved_server_url) {
    // Used as saved: spaces are not trimmed, so a damaged address opens nothing rather than
    // something the technician did not type.
    std::string base = saved_server_url && !saved_server_url->empty()
                           ? *saved_server_url
                           : std::string(local_server_url);
    while (base.ends_with('/')) base.pop_back();
    auto url = parse_url(base + "/tv");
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
    try {
        app.create_window(options);
    } catch (const std::exception&) {
        // No message: the menu item stays available for another try.
    }
}

std::optional<bool> toggle_fullscreen(desktop::App& app, std::string_view label) {
    auto window = app.window(label);
    if (!window->exists()) return std::nullopt;
    const bool entering = !window->is_fullscreen();
    window->set_fullscreen(entering);
    window->set_menu_visible(!entering);
    return entering;
}

void toggle_main_window_fullscreen(desktop::App& app) {
    FlagClaim claim(main_toggling);
    if (!claim.claimed()) return;

    // The window manager grants full screen some time after the request, so asking the
    // window right away would still find it windowed; the request is what Escape follows.
    const std::optional<bool> entered = toggle_fullscreen(app, main_window_label);
    const std::string escape(leave_fullscreen_shortcut);
    if (entered.value_or(false) && app.window(main_window_label)->exists()) {
        app.register_global_shortcut(escape);
    } else {
        app.unregister_global_shortcut(escape);
    }
}

NewWindowRequest classify_new_window_request(std::string_view address) {
    auto url = parse_url(address);
    if (!url || (url->path != "/tv" && url->path != "/tv/")) return NewWindowRequest::other;
    return is_fullscreen_requested(*url) ? NewWindowRequest::tv_fullscreen : NewWindowRequest::tv;
}

void handle_new_window_request(desktop::App& app, const std::string& url) {
    switch (classify_new_window_request(url)) {
        case NewWindowRequest::other: return;
        case NewWindowRequest::tv: open_tv_window(app); return;
        case NewWindowRequest::tv_fullscreen:
            // An open TV window is toggled where it is, without taking the focus.
            if (!app.window(tv_window_label)->exists()) open_tv_window(app);
            toggle_fullscreen(app, tv_window_label);
            return;
    }
}

void register_fullscreen_shortcut(desktop::App& app) {
    app.register_global_shortcut(std::string(fullscreen_shortcut));
}

void handle_fullscreen_shortcut(desktop::App& app, const std::string& accelerator) {
    auto main = app.window(main_window_label);
    // The keys are grabbed for the whole display; a press meant for another program is not ours.
    if (!main->exists() || !main->has_focus()) return;
    if (accelerator == fullscreen_shortcut) {
        toggle_main_window_fullscreen(app);
    } else if (accelerator == leave_fullscreen_shortcut && main->is_fullscreen()) {
        toggle_main_window_fullscreen(app);
    }
}

}  // namespace qyn
