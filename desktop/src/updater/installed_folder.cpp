#include "updater/installed_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include "qyn/base/system.hpp"
#include "qyn/base/unique_fd.hpp"
#include "qyn/desktop/updater.hpp"
#include "qyn/os/process_list.hpp"

namespace qyn::desktop::installed_folder {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> role_executables = {"qyn-admin", "qyn-client", "qyn-tv"};
// Whose server a program of the folder is when no role of the folder started it.
constexpr std::string_view server_owner = "qyn-admin";

// The installer's names for its work folders (.FOLDER.update.XXXXXX, .FOLDER.install.XXXXXX:
// mktemp's six letters and digits) and for the mark in them.
constexpr std::array<std::string_view, 2> work_kinds = {".update.", ".install."};
constexpr std::size_t work_suffix_length = 6;
constexpr std::string_view work_mark = ".qyn-installer-work";
constexpr std::string_view work_mark_text = "QYN installer work folder";
constexpr std::string_view installer_log_suffix = "-installer.log";

// A small file read whole: a process file of /proc, a mark; a larger one is read as far as the
// limit, which is no mark either. Empty when it cannot be read.
std::string read_small_file(const fs::path& path) {
    constexpr std::size_t limit = 64 * 1024;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {};
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t count = read_some(fd.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// Every process by id, with its parent and executable.
std::map<os::ProcessId, os::ProcessEntry> all_processes() {
    std::map<os::ProcessId, os::ProcessEntry> processes;
    auto listed = os::list_processes(os::ProcessDetails::family_and_executable);
    if (!listed) return processes;
    for (auto& process : listed.value()) processes.emplace(process.id, std::move(process));
    return processes;
}

bool runs_from(const os::ProcessEntry& process, const std::string& folder_prefix) {
    return process.executable.string().starts_with(folder_prefix);
}

// The role executable's name when the process runs one of the folder; a program whose file
// was removed since it started reads "... (deleted)".
std::string_view role_of(const os::ProcessEntry& process, const std::string& folder_prefix) {
    if (!runs_from(process, folder_prefix)) return {};
    const std::string executable = process.executable.string();
    std::string_view name = std::string_view(executable).substr(folder_prefix.size());
    if (name.ends_with(" (deleted)")) name.remove_suffix(std::string_view(" (deleted)").size());
    for (auto role : role_executables) {
        if (name == role) return role;
    }
    return {};
}

bool is_work_folder_name(std::string_view name, std::string_view folder_name) {
    for (auto kind : work_kinds) {
        const std::string prefix = "." + std::string(folder_name) + std::string(kind);
        if (name.size() != prefix.size() + work_suffix_length || !name.starts_with(prefix))
            continue;
        const auto suffix = name.substr(prefix.size());
        bool letters_and_digits = true;
        for (char c : suffix)
            letters_and_digits = letters_and_digits && std::isalnum(static_cast<unsigned char>(c));
        if (letters_and_digits) return true;
    }
    return false;
}

bool is_marked(const fs::path& work) {
    std::string mark = read_small_file(work / work_mark);
    if (mark.ends_with('\n')) mark.pop_back();
    return mark == work_mark_text;
}

// This user's own folder, not a link to one elsewhere.
bool is_own_folder(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid();
}

// The mark goes last, so that a removal cut short leaves a folder that is still recognised.
void remove_work_folder(const fs::path& work) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work, error)) {
        if (entry.path().filename() == work_mark) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
    fs::remove(work / work_mark, error);
    fs::remove(work, error);
}

}  // namespace

fs::path executable(const fs::path& given) noexcept {
    if (!given.empty()) return given;
    auto running = executable_path();
    return running ? running.value() : fs::path();
}

bool is_package_managed(const fs::path& executable) {
    std::error_code error;
    return fs::exists(executable.parent_path() / package_manager_marker, error);
}

void check_replaceable(const fs::path& executable) {
    std::error_code error;
    if (executable.empty() || !fs::is_regular_file(executable, error)) {
        throw UpdateError("the installed executable \"" + executable.string() +
                          "\" cannot be found");
    }
    const fs::path folder = executable.parent_path();
    const fs::path parent = folder.parent_path();
    if (folder.empty() || parent == folder) {
        throw UpdateError("the installed folder \"" + folder.string() + "\" cannot be replaced");
    }
    if (is_package_managed(executable)) {
        throw UpdateError("the installed folder " + folder.string() +
                          " is updated by the system's package manager");
    }
    for (const auto& needed : {folder, parent}) {
        if (::faccessat(AT_FDCWD, needed.c_str(), W_OK, AT_EACCESS) != 0) {
            const int error_number = errno;  // before the message's allocations
            throw UpdateError("the installer could not replace " + folder.string() + ": " +
                              needed.string() + ": " + error_text(error_number));
        }
    }
}

std::vector<std::string> programs_running_from(const fs::path& executable) {
    const std::string folder_prefix = executable.parent_path().string() + "/";
    const auto processes = all_processes();
    const os::ProcessId self = ::getpid();

    std::set<std::string> programs;
    for (const auto& [pid, process] : processes) {
        if (pid == self || !runs_from(process, folder_prefix)) continue;
        // Up the parents: this process's own children are no other program; otherwise the
        // nearest role of the folder above is the program that runs it. The chain ends at
        // the first process, or where a parent has gone; the bound guards against a loop of
        // reused process ids.
        std::string_view role;
        bool ours = false;
        os::ProcessId current = pid;
        for (int depth = 0; depth < 4096 && current > 0; ++depth) {
            if (current == self) {
                ours = true;
                break;
            }
            const auto found = processes.find(current);
            if (found == processes.end()) break;
            if (role.empty()) role = role_of(found->second, folder_prefix);
            current = found->second.parent;
        }
        if (!ours) programs.emplace(role.empty() ? server_owner : role);
    }
    return {programs.begin(), programs.end()};
}

void remove_interrupted_updates(const fs::path& executable) noexcept {
    if (executable.empty()) return;
    try {
        const fs::path folder = executable.parent_path();
        const fs::path parent = folder.parent_path();
        const std::string folder_name = folder.filename().string();
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(parent, error)) {
            if (is_work_folder_name(entry.path().filename().string(), folder_name) &&
                is_own_folder(entry.path())) {
                leftovers.push_back(entry.path());
            }
        }
        if (leftovers.empty()) return;

        // An installer that is working holds the lock on its log; its work folder is no
        // leftover. Every installer writes its log before it makes a work folder, so a folder
        // without a log has nothing to clean up.
        UniqueFd lock(::open((folder.string() + std::string(installer_log_suffix)).c_str(),
                             O_RDONLY | O_CLOEXEC));
        if (!lock) return;
        if (retry_on_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) return;
        for (const auto& leftover : leftovers) {
            if (is_marked(leftover)) {
                remove_work_folder(leftover);
            } else {
                fs::remove(leftover, error);  // only when empty
            }
        }
    } catch (...) {
        // A folder that cannot be read or removed now is tried again at the next start.
    }
}

}  // namespace qyn::desktop::installed_folder
