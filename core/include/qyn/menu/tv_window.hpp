// The admin shell's TV window and the full-screen toggles of every role.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/desktop/application.hpp"

namespace qyn {

inline constexpr std::string_view tv_window_label = "tv";
inline constexpr std::string_view tv_window_title = "QYN TV";
inline constexpr desktop::Size tv_window_size{1280, 720};
/// The admin shell's own server, where the TV page is when no other address was saved.
inline constexpr std::string_view local_server_url = "http://127.0.0.1:4200";

inline constexpr std::string_view fullscreen_shortcut = "F11";
inline constexpr std::string_view leave_fullscreen_shortcut = "Escape";

/// The TV page for a saved server address (unset or empty: the local server); nothing when
/// the result is not an address.
std::optional<std::string> tv_window_address(const std::optional<std::string>& saved_server_url);

/// The top-left corner of the second monitor, or of the only one; nothing without monitors.
std::optional<desktop::Position> tv_window_position(const std::vector<desktop::Monitor>& monitors);

/// Opens the TV window, or focuses it when it is open; gives up silently on any failure.
void open_tv_window(desktop::App& app);

/// Flips the full screen of the window with this label, hiding its menu bar while it lasts.
/// The state it asked for, or nothing when there is no such window.
std::optional<bool> toggle_fullscreen(desktop::App& app, std::string_view label);

/// The tv role's toggle of its main window; Escape is a shortcut exactly while it is full screen.
void toggle_main_window_fullscreen(desktop::App& app);

enum class NewWindowRequest {
    other,          // refused, nothing else happens
    tv,             // "/tv" or "/tv/": the TV window opens or is focused
    tv_fullscreen,  // the same with the form field fullscreen=1: full screen is toggled
};

NewWindowRequest classify_new_window_request(std::string_view url);

/// The admin main window's answer to a page opening a window: the framework refuses every
/// request; TV requests open or toggle the shell's own TV window instead.
void handle_new_window_request(desktop::App& app, const std::string& url);

/// The tv role's F11, registered once for the life of the process; a failure is ignored.
void register_fullscreen_shortcut(desktop::App& app);

/// The tv role's reaction to a pressed shortcut; runs on a thread of its own.
void handle_fullscreen_shortcut(desktop::App& app, const std::string& accelerator);

}  // namespace qyn
