// The application's shortcuts, held by whichever of two backends the display allows: a key grab
// on the X11 root window, which sees a press whichever window has the focus, or else a key
// handler on the application's own windows. Wayland gives no client the keys meant for another,
// so there (and on X11 for a key another client has grabbed) the windows' handler is the way.
// Whoever reacts to a press decides whether it was meant for the application (the focus of its
// window): a grab sees presses for other programs too.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <string>
#include <vector>

#include "qyn/base/workers.hpp"
#include "x11/key_grabs.hpp"

namespace qyn::desktop::gtk {

class Shortcuts {
   public:
    /// on_press runs on a thread of its own for every press.
    explicit Shortcuts(std::function<void(const std::string& accelerator)> on_press);
    Shortcuts(const Shortcuts&) = delete;
    Shortcuts& operator=(const Shortcuts&) = delete;
    ~Shortcuts();

    /// UI thread only. False when the accelerator is not understood.
    bool add(const std::string& accelerator);
    void remove(const std::string& accelerator);
    /// A key went down in one of the application's windows: true when it was a shortcut that
    /// the windows' handler holds, which the window must then not pass on to its page.
    bool window_key(const GdkEventKey& event);
    /// Lets go of every key and waits for the press threads (UI thread, after the loop).
    void stop();

   private:
    struct WindowKey {
        std::string accelerator;
        guint keyval;
        GdkModifierType modifiers;
    };
    void pressed(const std::string& accelerator);

    std::function<void(const std::string&)> on_press_;
    x11::RootKeyGrabs root_grabs_;
    std::vector<WindowKey> window_keys_;
    Workers presses_;  // one thread per press
};

}  // namespace qyn::desktop::gtk
