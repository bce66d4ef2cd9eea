// The keys a window handles for its page, as a browser does: reload and page zoom. Kept apart
// from the window so that any source of key presses (the window's own handler, a shortcuts
// backend) reads them the same way.
#pragma once

#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <optional>

namespace qyn::desktop::gtk {

enum class PageKey { reload, reload_bypassing_cache, zoom_in, zoom_out, zoom_reset };

/// What a key press asks of the page, or nothing when it is not one of the page keys. Only
/// Control and Shift may be held (Caps Lock and Num Lock do not count); Shift tells the two
/// reloads apart, and is part of the key where a layout needs it to type "+" or "0".
inline std::optional<PageKey> page_key(guint keyval, GdkModifierType state) {
    const auto held =
        static_cast<GdkModifierType>(state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK |
                                              GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK));
    const bool control = held & GDK_CONTROL_MASK;
    const bool shift = held & GDK_SHIFT_MASK;
    if (held & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return std::nullopt;
    const guint key = gdk_keyval_to_lower(keyval);

    if (key == GDK_KEY_F5 && !shift) {
        return control ? PageKey::reload_bypassing_cache : PageKey::reload;
    }
    if (!control) return std::nullopt;
    switch (key) {
        case GDK_KEY_r: return shift ? PageKey::reload_bypassing_cache : PageKey::reload;
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add: return PageKey::zoom_in;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract: return PageKey::zoom_out;
        case GDK_KEY_0:
        case GDK_KEY_KP_0: return PageKey::zoom_reset;
        default: return std::nullopt;
    }
}

/// The zoom levels the keys step through, a browser's own.
inline constexpr std::array<double, 17> zoom_steps = {
    0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0};

/// The level a zoom key leads to from the current one, which need not be a step (a level kept
/// from another build): the next step in that direction, or the last one at either end.
inline double next_zoom_level(double current, PageKey key) {
    // Levels that differ by less than this are the same step: a level read back from a file
    // may have lost its last digits.
    constexpr double same = 0.001;
    switch (key) {
        case PageKey::zoom_in: {
            const auto next = std::find_if(zoom_steps.begin(), zoom_steps.end(),
                                           [&](double step) { return step > current + same; });
            return next != zoom_steps.end() ? *next : zoom_steps.back();
        }
        case PageKey::zoom_out: {
            const auto next = std::find_if(zoom_steps.rbegin(), zoom_steps.rend(),
                                           [&](double step) { return step < current - same; });
            return next != zoom_steps.rend() ? *next : zoom_steps.front();
        }
        case PageKey::zoom_reset: return 1.0;
        default: return current;
    }
}

/// A level the window can start with: one within the steps' range; anything else is 100 %.
inline double usable_zoom_level(double level) {
    return level >= zoom_steps.front() && level <= zoom_steps.back() ? level : 1.0;
}

}  // namespace qyn::desktop::gtk
