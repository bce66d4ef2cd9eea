// The admin shell's TV window: the shop server's TV page in a window of its own, on the second
// monitor when there is one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/desktop/application.hpp"

namespace qyn {

inline constexpr std::string_view tv_window_label = "tv";
inline constexpr std::string_view tv_window_title = "QYN TV";
inline constexpr desktop::Size tv_window_size{1280, 720};

/// Builds the TV window's own menu bar. The menus, which act on this window, hand it in as
/// managed state, so that windows need nothing of theirs; without it the window gets no menu
/// of its own.
struct TvWindowMenu {
    std::function<desktop::Menu(desktop::App&)> build;
};

/// The server the TV page comes from: a saved address (unset or empty: the local server)
/// without its trailing slashes.
std::string tv_server_address(const std::optional<std::string>& saved_server_url);

/// The TV page for a saved server address (unset or empty: the local server); nothing when
/// the result is not an address.
std::optional<std::string> tv_window_address(const std::optional<std::string>& saved_server_url);

/// The top-left corner of the second monitor, or of the only one; nothing without monitors.
std::optional<desktop::Position> tv_window_position(const std::vector<desktop::Monitor>& monitors);

/// Opens the TV window, or focuses it when it is open; gives up silently on any failure.
void open_tv_window(desktop::App& app);

}  // namespace qyn
