#include "gtk/shortcuts.hpp"

#include <gtk/gtk.h>

#include <algorithm>

#include "gtk/guard.hpp"

namespace qyn::desktop::gtk {

Shortcuts::Shortcuts(std::function<void(const std::string&)> on_press)
    : on_press_(std::move(on_press)),
      root_grabs_([this](const std::string& accelerator) { pressed(accelerator); }) {}

Shortcuts::~Shortcuts() {
    stop();
}

bool Shortcuts::add(const std::string& accelerator) {
    guint keyval = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accelerator.c_str(), &keyval, &modifiers);
    if (keyval == 0) return false;
    if (root_grabs_.holds(accelerator) ||
        std::any_of(window_keys_.begin(), window_keys_.end(),
                    [&](const WindowKey& key) { return key.accelerator == accelerator; })) {
        return true;
    }
    if (root_grabs_.add(accelerator, keyval, modifiers)) return true;
    window_keys_.push_back({accelerator, gdk_keyval_to_lower(keyval), modifiers});
    return true;
}

void Shortcuts::remove(const std::string& accelerator) {
    root_grabs_.remove(accelerator);
    std::erase_if(window_keys_,
                  [&](const WindowKey& key) { return key.accelerator == accelerator; });
}

bool Shortcuts::window_key(const GdkEventKey& event) {
    // Caps Lock and Num Lock do not change what a shortcut is; Shift does.
    const auto modifiers =
        static_cast<GdkModifierType>(event.state & gtk_accelerator_get_default_mod_mask());
    const guint keyval = gdk_keyval_to_lower(event.keyval);
    for (const auto& key : window_keys_) {
        if (key.keyval == keyval && key.modifiers == modifiers) {
            pressed(key.accelerator);
            return true;
        }
    }
    return false;
}

void Shortcuts::stop() {
    root_grabs_.stop();
    window_keys_.clear();
    presses_.close_and_join();
}

void Shortcuts::pressed(const std::string& accelerator) {
    presses_.start(
        [this, accelerator] { guarded("a shortcut handler", [&] { on_press_(accelerator); }); });
}

}  // namespace qyn::desktop::gtk
