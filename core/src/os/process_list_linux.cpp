// The processes of the system on Linux, read from /proc.
#include "qyn/os/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "qyn/base/system.hpp"
#include "qyn/base/unique_fd.hpp"

namespace qyn::os {
namespace {

/// The entry of /proc/<id>/stat: "id (command) state parent group session ...". Nothing when
/// the process is gone or the line is not of that form.
std::optional<ProcessEntry> read_stat(ProcessId id) {
    const std::string path = "/proc/" + std::to_string(id) + "/stat";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    // The fields read come early in the line; the command is at most a few dozen bytes.
    char text[1024];
    const ssize_t got = read_some(file.get(), text, sizeof text - 1);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    // The command may hold any character, spaces and ")" among them: it ends at the last ")".
    const std::string_view line(text, static_cast<std::size_t>(got));
    const auto after_command = line.rfind(')');
    if (after_command == std::string_view::npos) return std::nullopt;
    char state = 0;
    long long parent = 0, group = 0, session = 0;
    if (std::sscanf(text + after_command + 1, " %c %lld %lld %lld", &state, &parent, &group,
                    &session) != 4) {
        return std::nullopt;
    }
    ProcessEntry entry;
    entry.id = id;
    entry.parent = parent;
    entry.session = session;
    entry.ended = state == 'Z' || state == 'X';
    return entry;
}

std::filesystem::path read_executable(ProcessId id) {
    std::error_code unreadable;
    return std::filesystem::read_symlink("/proc/" + std::to_string(id) + "/exe", unreadable);
}

/// A process's folder of /proc: a name of digits alone, without leading zeros.
std::optional<ProcessId> process_folder_id(const char* name) {
    if (name[0] < '1' || name[0] > '9') return std::nullopt;
    char* end = nullptr;
    const long long id = std::strtoll(name, &end, 10);
    if (*end != '\0') return std::nullopt;
    return id;
}

struct DirCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

Result<std::vector<ProcessEntry>> list_processes(ProcessDetails details) {
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return Failure{"reading /proc: " + error_text(errno)};
    std::vector<ProcessEntry> processes;
    while (const dirent* folder = ::readdir(proc.get())) {
        const auto id = process_folder_id(folder->d_name);
        if (!id) continue;
        auto entry = read_stat(*id);
        if (!entry) continue;
        if (details == ProcessDetails::family_and_executable) {
            entry->executable = read_executable(*id);
        }
        processes.push_back(std::move(*entry));
    }
    return processes;
}

std::optional<ProcessEntry> find_process(ProcessId id) {
    if (id <= 0) return std::nullopt;
    return read_stat(id);
}

}  // namespace qyn::os
