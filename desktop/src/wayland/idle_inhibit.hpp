// Wayland's own way to keep the screen on: an idle inhibitor on a window's surface, which the
// compositor honours while that surface is visible. Compositors that serve no screen saver
// service on the session bus (sway and the other wlroots ones) know only this one.
#pragma once

#include <gtk/gtk.h>

struct zwp_idle_inhibitor_v1;

namespace qyn::desktop::wayland {

class IdleInhibitor {
   public:
    /// Holds the display awake while the window shows; does nothing on other display servers,
    /// on a compositor without the protocol, or for a window not yet realized.
    explicit IdleInhibitor(GtkWidget* window);
    IdleInhibitor(const IdleInhibitor&) = delete;
    IdleInhibitor& operator=(const IdleInhibitor&) = delete;
    ~IdleInhibitor();

   private:
    zwp_idle_inhibitor_v1* inhibitor_ = nullptr;
};

}  // namespace qyn::desktop::wayland
