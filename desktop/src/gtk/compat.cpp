#include "gtk/compat.hpp"

#include <gdk/gdkx.h>

namespace qyn::desktop::gtk::compat {

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", manager, nullptr));
}

void evaluate_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void set_download_destination(WebKitDownload* download, const std::string& path) {
    // The 4.1 API takes a local path; the 4.0 API, which this backend does not build
    // against, takes a file:// URI here.
    webkit_download_set_destination(download, path.c_str());
}

void present(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native && GDK_IS_X11_WINDOW(native)) {
        gtk_window_present_with_time(window, gdk_x11_get_server_time(native));
        return;
    }
    gtk_window_present(window);
}

Display* x11_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace qyn::desktop::gtk::compat
