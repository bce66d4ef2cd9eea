// Full screen by window label, and the tv role's F11 and Escape for its main window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qyn/desktop/application.hpp"

namespace qyn {

inline constexpr std::string_view fullscreen_shortcut = "F11";
inline constexpr std::string_view leave_fullscreen_shortcut = "Escape";

/// Flips the full screen of the window with this label, hiding its menu bar while it lasts.
/// The state it asked for, or nothing when there is no such window.
std::optional<bool> toggle_fullscreen(desktop::App& app, std::string_view label);

/// The tv role's toggle of its main window; Escape is a shortcut exactly while it is full screen.
void toggle_main_window_fullscreen(desktop::App& app);

/// The tv role's main window was opened full screen (a display started so at login): as after
/// F11, it shows no menu bar and Escape takes it out.
void main_window_opened_fullscreen(desktop::App& app);

/// The tv role's F11, registered once for the life of the process; a failure is ignored.
void register_fullscreen_shortcut(desktop::App& app);

/// The tv role's reaction to a pressed shortcut; runs on a thread of its own.
void handle_fullscreen_shortcut(desktop::App& app, const std::string& accelerator);

}  // namespace qyn
