/*
 * Maps each KnownFolder value to a shell folder id and asks the shell for that folder's path. Any
 * failure or empty answer becomes a Failure.
 */
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "qyn/os/known_folders.hpp"

namespace qyn::os {

Result<std::filesystem::path> known_folder(KnownFolder folder) {
    const KNOWNFOLDERID* id = nullptr;
    switch (folder) {
        case KnownFolder::roaming_data: id = &FOLDERID_RoamingAppData; break;
        case KnownFolder::local_data: id = &FOLDERID_LocalAppData; break;
        case KnownFolder::desktop: id = &FOLDERID_Desktop; break;
        case KnownFolder::home: id = &FOLDERID_Profile; break;
    }
    wchar_t* path = nullptr;
    // KF_FLAG_DONT_VERIFY: the desktop folder is never created by the shell, only named.
    const HRESULT result = ::SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::filesystem::path found;
    if (SUCCEEDED(result) && path != nullptr) found = path;
    ::CoTaskMemFree(path);
    if (found.empty()) return Failure{"unknown path"};
    return found;
}

}  // namespace qyn::os
