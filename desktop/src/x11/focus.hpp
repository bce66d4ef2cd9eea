// Keyboard focus as the display server sees it: X11's own, and the activation a Wayland
// compositor asks for.
#pragma once

#include <gtk/gtk.h>

#include <string>

typedef struct _XDisplay Display;

namespace qyn::desktop::x11 {

/// Raises and focuses a window even when the request comes from outside a user event (a
/// second start of the executable), which window managers otherwise treat as focus stealing.
/// The activation token of the start that asked for it (XDG_ACTIVATION_TOKEN or
/// DESKTOP_STARTUP_ID; empty for none) is what a Wayland compositor requires for that; X11
/// learns from it that the launcher's start-up notification has ended.
void present(GtkWindow* window, const std::string& activation_token);

/// Whether the display is an X11 one (and not, say, Wayland).
bool is_x11(GdkDisplay* display);

/// Whether the window holds the keyboard focus. While a key grabbed on the root window is down,
/// X tells the window that the grab took the focus and GTK stops calling it active, though the
/// focus itself never moved; so on X11 the X server's input focus is what is asked.
bool has_keyboard_focus(GtkWindow* window);

/// The X11 connection behind the default display, or nullptr on other display servers.
Display* display();

}  // namespace qyn::desktop::x11
