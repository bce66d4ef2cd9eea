// Keyboard focus as the X server sees it.
#pragma once

#include <gtk/gtk.h>

typedef struct _XDisplay Display;

namespace qyn::desktop::x11 {

/// Raises and focuses a window even when the request comes from outside a user event (a
/// second start of the executable), which window managers otherwise treat as focus stealing.
void present(GtkWindow* window);

/// Whether the window holds the keyboard focus. While a key grabbed on the root window is down,
/// X tells the window that the grab took the focus and GTK stops calling it active, though the
/// focus itself never moved; so on X11 the X server's input focus is what is asked.
bool has_keyboard_focus(GtkWindow* window);

/// The X11 connection behind the default display, or nullptr on other display servers.
Display* display();

}  // namespace qyn::desktop::x11
