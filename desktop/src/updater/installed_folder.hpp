// What the updater needs to know about the installed folder before an update replaces it: who
// keeps it, who runs from it, and what an interrupted update left beside it.
//
// The per-user installer (packaging/installer/installer.sh) works on the same folder with the
// same names: the work folders it unpacks into, their mark, and its log beside the folder,
// which is also the lock each installer holds while it works.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qyn::desktop::installed_folder {

/// The executable an update replaces and reopens: the one given, or the running one when
/// none is; empty when the running one cannot be found (nothing can then be replaced).
std::filesystem::path executable(const std::filesystem::path& given) noexcept;

/// Whether the system's package manager keeps the folder that holds the executable.
bool is_package_managed(const std::filesystem::path& executable);

/// Throws UpdateError when the installer could not replace the folder that holds the
/// executable: no such executable, a folder or a parent folder this user cannot write (the
/// installer swaps the folder by rename), or a folder the system's package manager keeps.
void check_replaceable(const std::filesystem::path& executable);

/// The QYN programs that run from the folder holding the executable, other than this process
/// and what it started (the shop server and its keeper): each by the file name of its role's
/// executable ("qyn-tv"), sorted, once each. A program of the folder that no role of the
/// folder started, a shop server left behind, counts as the admin role's, whose server it is.
std::vector<std::string> programs_running_from(const std::filesystem::path& executable);

/// Removes the work folders that an interrupted run of the installer left beside the folder
/// holding the executable, unless an installer is working on the folder right now. Only
/// folders of this user with a work folder's name and the installer's mark, or with the name
/// and nothing in them (a run stopped before it wrote the mark), are removed.
void remove_interrupted_updates(const std::filesystem::path& executable) noexcept;

}  // namespace qyn::desktop::installed_folder
