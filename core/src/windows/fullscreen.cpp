#include "qyn/windows/fullscreen.hpp"

#include <atomic>

#include "qyn/windows/main_window.hpp"
#include "windows/flag_claim.hpp"

namespace qyn {
namespace {

std::atomic<bool> main_toggling{false};

}  // namespace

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

void main_window_opened_fullscreen(desktop::App& app) {
    app.window(main_window_label)->set_menu_visible(false);
    app.register_global_shortcut(std::string(leave_fullscreen_shortcut));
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
