// qyn-install-helper: the two steps of the per-user installer (installer.sh) that POSIX sh
// cannot take itself. It ships in the installed folder; the installer runs the copy its own
// package brings.
//
//   qyn-install-helper replace FOLDER COPY
//       Puts COPY in FOLDER's place in one step. When FOLDER exists the two are exchanged
//       (renameat2 with RENAME_EXCHANGE), so that FOLDER's previous content is then at COPY;
//       otherwise COPY is renamed to FOLDER. Whatever ends the installer, FOLDER is at every
//       moment either the whole previous copy or the whole new one, never missing and never
//       half there. Exit status 1 with the reason on stderr when it cannot.
//   qyn-install-helper newer CANDIDATE INSTALLED
//       Exit status 0 when version CANDIDATE ranks above version INSTALLED, 1 when it does
//       not, 2 when either is no semantic version: the same ordering the shell's update check
//       uses.
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "qyn/desktop/updater.hpp"

namespace {

constexpr int status_failed = 1;
constexpr int status_usage = 2;

int fail(const std::string& what) {
    std::fprintf(stderr, "qyn-install-helper: %s: %s\n", what.c_str(), std::strerror(errno));
    return status_failed;
}

bool sync_path(const char* path, int open_flags) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | open_flags);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return synced;
}

// nftw calls this from C for every entry of the tree; it throws nothing.
int sync_entry(const char* path, const struct stat*, int type, struct FTW*) noexcept {
    switch (type) {
        case FTW_F: return sync_path(path, 0) ? 0 : -1;
        case FTW_D:
        case FTW_DP: return sync_path(path, O_DIRECTORY) ? 0 : -1;
        default: return 0;  // links are written with their folder
    }
}

// A rename is recorded in the folders' metadata, which the file system may write before the
// files' own data: after a power cut the folder would be in place with empty files in it. So
// every file of the copy reaches the disk first, and the folders that changed after.
int replace(const std::filesystem::path& folder, const std::filesystem::path& copy) {
    if (::nftw(copy.c_str(), sync_entry, 32, FTW_PHYS | FTW_DEPTH) != 0) {
        return fail("cannot write " + copy.string() + " to the disk");
    }
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != ENOENT)
            return fail("cannot exchange " + folder.string() + " and " + copy.string());
        // No folder yet: the copy moves in, and nothing may have taken the place meanwhile.
        if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
            return fail("cannot move " + copy.string() + " to " + folder.string());
        }
    }
    for (auto changed : {folder.parent_path(), copy.parent_path()}) {
        if (changed.empty()) changed = ".";
        if (!sync_path(changed.c_str(), O_DIRECTORY))
            return fail("cannot write " + changed.string());
    }
    return 0;
}

int newer(std::string_view candidate, std::string_view installed) {
    const auto candidate_version = qyn::desktop::parse_semantic_version(candidate);
    const auto installed_version = qyn::desktop::parse_semantic_version(installed);
    if (!candidate_version || !installed_version) {
        std::fprintf(stderr, "qyn-install-helper: \"%.*s\" or \"%.*s\" is no semantic version\n",
                     static_cast<int>(candidate.size()), candidate.data(),
                     static_cast<int>(installed.size()), installed.data());
        return status_usage;
    }
    return *candidate_version > *installed_version ? 0 : status_failed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 4 && command == "replace") return replace(argv[2], argv[3]);
    if (argc == 4 && command == "newer") return newer(argv[2], argv[3]);
    std::fputs(
        "usage: qyn-install-helper replace FOLDER COPY\n"
        "       qyn-install-helper newer CANDIDATE INSTALLED\n",
        stderr);
    return status_usage;
}
