// X11's own screen saver and display power saving, which run by the X server's idle timer.
#pragma once

namespace qyn::desktop::x11 {

/// Holds the screen saver and the display's power saving off (true) or lets them run again
/// (false); nothing on other display servers. The X server lets go by itself when this
/// process's connection ends, so a crash leaves no display awake for ever.
void suspend_screen_saver(bool suspend);

}  // namespace qyn::desktop::x11
