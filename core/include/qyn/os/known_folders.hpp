// The per-user folders the shell keeps its files in.
#pragma once

#include <filesystem>
#include <string>

#include "qyn/base/result.hpp"

namespace qyn::os {

enum class KnownFolder {
    roaming_data,  // $XDG_CONFIG_HOME, else ~/.config
    local_data,    // $XDG_DATA_HOME, else ~/.local/share
    desktop,       // the XDG desktop folder (user-dirs), else ~/Desktop; never created
    home,          // $HOME, else the account's home folder
};

/// The folder, or the failure "unknown path" when it cannot be resolved.
Result<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace qyn::os
