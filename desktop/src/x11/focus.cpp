#include "x11/focus.hpp"

#include <gdk/gdkx.h>

namespace qyn::desktop::x11 {

void present(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native && GDK_IS_X11_WINDOW(native)) {
        gtk_window_present_with_time(window, gdk_x11_get_server_time(native));
        return;
    }
    gtk_window_present(window);
}

bool has_keyboard_focus(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native || !GDK_IS_X11_WINDOW(native)) return gtk_window_is_active(window) == TRUE;
    Display* connection = GDK_WINDOW_XDISPLAY(native);
    const ::Window ours = GDK_WINDOW_XID(native);
    ::Window focus = None;
    int revert_to = 0;
    GdkDisplay* gdk_display = gdk_window_get_display(native);
    // The focused window may go away while it is looked at; that only means it is not ours.
    gdk_x11_display_error_trap_push(gdk_display);
    XGetInputFocus(connection, &focus, &revert_to);
    bool found = false;
    // The focus may rest on a window inside ours.
    while (focus != None && focus != PointerRoot) {
        if (focus == ours) {
            found = true;
            break;
        }
        ::Window root = None;
        ::Window parent = None;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(connection, focus, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return found;
}

Display* display() {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(gdk_display);
}

}  // namespace qyn::desktop::x11
