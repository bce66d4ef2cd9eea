// Saving what the shop server's interface downloads in the admin main window: every download
// lands in a private staging folder first, then the user picks its place in the native save
// dialog and the file is moved there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qyn/base/result.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

/// "downloads-tmp" in the application's local data directory.
Result<std::filesystem::path> download_staging_folder(const desktop::Context& context);

/// Removes the staging folder with whatever an earlier run left in it; failures are ignored.
void prepare_download_saving(desktop::App& app);

/// Makes the window's downloads go through the staging folder and the save dialog.
void attach_download_handler(desktop::App& app, desktop::WindowOptions& options);

/// The proposed file name made safe for the staging folder and the save dialog: control
/// characters and < > : " / \ | ? * become "_", full stops and spaces leave the end and white
/// space the beginning; "download" when nothing is left. Invalid UTF-8 becomes U+FFFD.
std::string clean_download_name(std::string_view proposed);

/// The local path a save dialog's answer names: a path as it is, a file URL ("file:" with an
/// empty or "localhost" host) decoded; nothing for any other URL.
std::optional<std::filesystem::path> chosen_local_path(std::string_view answer);

/// Moves a downloaded file to its chosen place, replacing a file there. Across file systems it
/// copies to "<name>.partial" beside the destination first (the name shortened when it would
/// not fit), so that the destination never holds half a file. Fails when the staged file cannot
/// be removed afterwards.
Status move_download(const std::filesystem::path& staged, const std::filesystem::path& chosen);

}  // namespace qyn
