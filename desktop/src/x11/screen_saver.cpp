#include "x11/screen_saver.hpp"

#include <X11/extensions/scrnsaver.h>

#include "x11/focus.hpp"

namespace qyn::desktop::x11 {

void suspend_screen_saver(bool suspend) {
    Display* connection = display();
    if (!connection) return;
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(connection, &event_base, &error_base)) return;
    // The suspension also stops the DPMS timers: one call holds off both.
    XScreenSaverSuspend(connection, suspend ? True : False);
    XFlush(connection);
}

}  // namespace qyn::desktop::x11
