#include "x11/key_grabs.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "gtk/guard.hpp"
#include "x11/focus.hpp"

namespace qyn::desktop::x11 {
namespace {

// Caps Lock and Num Lock must not change what a shortcut is, so every grab is made with each
// combination of them too.
constexpr unsigned lock_masks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x11_modifiers(GdkModifierType modifiers) {
    unsigned mask = 0;
    if (modifiers & GDK_SHIFT_MASK) mask |= ShiftMask;
    if (modifiers & GDK_CONTROL_MASK) mask |= ControlMask;
    if (modifiers & GDK_MOD1_MASK) mask |= Mod1Mask;
    if (modifiers & (GDK_SUPER_MASK | GDK_MOD4_MASK)) mask |= Mod4Mask;
    return mask;
}

::Window root_window(Display* display) {
    return DefaultRootWindow(display);
}

}  // namespace

RootKeyGrabs::RootKeyGrabs(std::function<void(const std::string&)> on_press)
    : on_press_(std::move(on_press)) {}

RootKeyGrabs::~RootKeyGrabs() {
    stop();
}

bool RootKeyGrabs::holds(const std::string& accelerator) const {
    return std::any_of(grabs_.begin(), grabs_.end(),
                       [&](const Grab& grab) { return grab.accelerator == accelerator; });
}

bool RootKeyGrabs::add(const std::string& accelerator, guint keyval, GdkModifierType modifiers) {
    Display* display = x11::display();
    if (!display) return false;
    if (holds(accelerator)) return true;
    const int keycode = XKeysymToKeycode(display, keyval);
    if (keycode == 0) return false;
    const Grab grab{accelerator, keycode, x11_modifiers(modifiers)};

    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned lock : lock_masks) {
        XGrabKey(display, keycode, grab.modifiers | lock, root_window(display), False,
                 GrabModeAsync, GrabModeAsync);
    }
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Another client has the key (BadAccess); leave no partial grab behind.
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned lock : lock_masks) {
            XUngrabKey(display, keycode, grab.modifiers | lock, root_window(display));
        }
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return false;
    }
    grabs_.push_back(grab);
    if (!filtering_) {
        gdk_window_add_filter(gdk_get_default_root_window(), &RootKeyGrabs::filter, this);
        filtering_ = true;
    }
    return true;
}

void RootKeyGrabs::remove(const std::string& accelerator) {
    Display* display = x11::display();
    auto found = std::find_if(grabs_.begin(), grabs_.end(),
                              [&](const Grab& grab) { return grab.accelerator == accelerator; });
    if (!display || found == grabs_.end()) return;
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned lock : lock_masks) {
        XUngrabKey(display, found->keycode, found->modifiers | lock, root_window(display));
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    grabs_.erase(found);
}

void RootKeyGrabs::stop() {
    while (!grabs_.empty()) remove(grabs_.front().accelerator);
    if (filtering_) {
        gdk_window_remove_filter(gdk_get_default_root_window(), &RootKeyGrabs::filter, this);
        filtering_ = false;
    }
}

GdkFilterReturn RootKeyGrabs::filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<RootKeyGrabs*>(data);
    const auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
    const unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
    for (const auto& grab : self->grabs_) {
        if (static_cast<int>(event->xkey.keycode) == grab.keycode && state == grab.modifiers) {
            gtk::guarded("a global shortcut", [&] { self->on_press_(grab.accelerator); });
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace qyn::desktop::x11
