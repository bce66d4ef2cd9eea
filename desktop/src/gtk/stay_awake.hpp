// Keeps the screen on while the application shows something full screen: a display on the wall
// that nobody touches must not go blank or into power saving. Two ways, each where it exists:
// the session's screen saver service (org.freedesktop.ScreenSaver on the session bus, which
// GNOME, KDE and others serve and which governs their power saving too) and X11's screen-saver
// suspension. A Wayland compositor that serves neither hears it from each full-screen window
// itself (wayland/idle_inhibit.hpp).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qyn::desktop::gtk {

class StayAwake {
   public:
    /// The name the session's service shows for whoever holds the screen on.
    explicit StayAwake(std::string application_name);
    StayAwake(const StayAwake&) = delete;
    StayAwake& operator=(const StayAwake&) = delete;
    ~StayAwake();

    /// Holds the screen on, or lets it go; repeating the same wish does nothing. UI thread only.
    void hold(bool awake);

   private:
    /// What the bus's answers, which may arrive after this object has gone, find their way back
    /// to: they hold a weak reference to it.
    struct Session;
    void ask_session();
    static void connected(GObject* source, GAsyncResult* result, gpointer data);
    static void inhibited(GObject* source, GAsyncResult* result, gpointer data);

    std::shared_ptr<Session> session_;
    bool held_ = false;
};

}  // namespace qyn::desktop::gtk
