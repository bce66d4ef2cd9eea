// Key grabs on the X11 root window: a press is seen whichever window has the focus.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <string>
#include <vector>

namespace qyn::desktop::x11 {

class RootKeyGrabs {
   public:
    /// on_press runs on the UI thread, inside GDK's event filter: it must return quickly.
    explicit RootKeyGrabs(std::function<void(const std::string& accelerator)> on_press);
    RootKeyGrabs(const RootKeyGrabs&) = delete;
    RootKeyGrabs& operator=(const RootKeyGrabs&) = delete;
    ~RootKeyGrabs();

    /// UI thread only. False when the accelerator is not understood, the display is not
    /// X11, or another client holds the key.
    bool add(const std::string& accelerator, guint keyval, GdkModifierType modifiers);
    /// Whether the accelerator is grabbed here.
    bool holds(const std::string& accelerator) const;
    void remove(const std::string& accelerator);
    /// Releases every grab.
    void stop();

   private:
    struct Grab {
        std::string accelerator;
        int keycode;
        unsigned modifiers;
    };
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent* event, gpointer data);

    std::function<void(const std::string&)> on_press_;
    std::vector<Grab> grabs_;
    bool filtering_ = false;
};

}  // namespace qyn::desktop::x11
