// Global keyboard shortcuts: a key grab on the X11 root window, so a press is seen whichever
// window has the focus.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qyn/base/workers.hpp"

namespace qyn::desktop::x11 {

class GlobalShortcuts {
   public:
    /// on_press runs on a thread of its own for every press.
    explicit GlobalShortcuts(std::function<void(const std::string& accelerator)> on_press);
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;
    ~GlobalShortcuts();

    /// UI thread only. False when the accelerator is not understood, the display is not
    /// X11, or another client holds the key.
    bool add(const std::string& accelerator);
    void remove(const std::string& accelerator);
    /// Releases every grab and waits for the press threads (UI thread, after the loop).
    void stop();

   private:
    struct Grab {
        std::string accelerator;
        int keycode;
        unsigned modifiers;
    };
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent* event, gpointer data);
    void pressed(const std::string& accelerator);

    std::function<void(const std::string&)> on_press_;
    std::vector<Grab> grabs_;
    bool filtering_ = false;
    Workers presses_;  // one thread per press
};

}  // namespace qyn::desktop::x11
