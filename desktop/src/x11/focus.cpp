#include "x11/focus.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace qyn::desktop::x11 {

void present(GtkWindow* window, const std::string& activation_token) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native && GDK_IS_X11_WINDOW(native)) {
        if (!activation_token.empty()) gtk_window_set_startup_id(window, activation_token.c_str());
        gtk_window_present_with_time(window, gdk_x11_get_server_time(native));
        return;
    }
#ifdef GDK_WINDOWING_WAYLAND
    // GTK hands the display's start-up token to the compositor with the next activation; without
    // one it asks for a token of its own, which a compositor grants only to a program the user
    // has just touched.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (!activation_token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
    }
#endif
    gtk_window_present(window);
}

bool is_x11(GdkDisplay* display) {
    return display && GDK_IS_X11_DISPLAY(display);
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
