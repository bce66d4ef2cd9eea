// The page zoom that the user set with the zoom keys, kept per role across restarts in a small
// file of the shell's own beside the configuration: "page-zoom-<role>.json", an object with
// each window's level by its label ({"main": 1.25, "tv": 1}). shell-config.json stays as it is.
#pragma once

#include <filesystem>
#include <string_view>

#include "qyn/base/result.hpp"
#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

/// <roaming data>/<identifier>/page-zoom-<role>.json, or "unknown path".
Result<std::filesystem::path> page_zoom_path(std::string_view identifier, Role role);

/// The level kept for the window, or 1 (100 %). Never fails: a missing, unreadable or damaged
/// file, or a level that is not a positive number, counts as none kept.
double load_page_zoom(std::string_view identifier, Role role, std::string_view label);

/// Keeps the window's level beside those of the role's other windows. The file is replaced in
/// one step, so a crash while it is written loses at most this change.
Status save_page_zoom(std::string_view identifier, Role role, std::string_view label, double level);

/// Opens the window at the level kept for its label, and keeps each level the zoom keys set.
void keep_page_zoom(desktop::App& app, Role role, desktop::WindowOptions& options);

}  // namespace qyn
