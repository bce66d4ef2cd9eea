// Per-user folders and the operating system's error texts.
#pragma once

#include <filesystem>
#include <string>

#include "qyn/result.hpp"

namespace qyn::os {

enum class KnownFolder {
    roaming_data,  // $XDG_CONFIG_HOME, else ~/.config
    local_data,    // $XDG_DATA_HOME, else ~/.local/share
    desktop,       // the XDG desktop folder (user-dirs), else ~/Desktop; never created
};

/// The folder, or the failure "unknown path" when it cannot be resolved.
Result<std::filesystem::path> known_folder(KnownFolder folder);

/// The system's message for an error number, a space and "(os error N)".
std::string error_text(int error_number);

/// The folder of the running executable: the resource directory.
Result<std::filesystem::path> executable_dir();

}  // namespace qyn::os
