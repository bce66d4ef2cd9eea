// The processes of the system on Windows, from a Toolhelp snapshot.
#include "qyn/os/process_list.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <string>

#include "os/native_windows.hpp"

namespace qyn::os {
namespace {

ProcessEntry entry_of(const PROCESSENTRY32W& found) {
    ProcessEntry entry;
    entry.id = found.th32ProcessID;
    entry.parent = found.th32ParentProcessID;
    return entry;
}

/// The full path of the process's program; empty when the process cannot be opened (another
/// user's, a protected one) or has ended.
std::filesystem::path read_executable(ProcessId id) {
    const UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id)));
    if (!process) return {};
    std::wstring path(32768, L'\0');  // the longest path the system has
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return {};
    path.resize(size);
    return std::filesystem::path(path);
}

/// Goes through a snapshot of the processes, with each entry until the visit returns false.
template <class Visit>
Status visit_processes(Visit visit) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return Failure{"listing the processes: " + last_error_text()};
    PROCESSENTRY32W found{};
    found.dwSize = sizeof found;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &found); more;
         more = ::Process32NextW(snapshot.get(), &found)) {
        if (!visit(found)) break;
    }
    return success();
}

}  // namespace

Result<std::vector<ProcessEntry>> list_processes(ProcessDetails details) {
    std::vector<ProcessEntry> processes;
    const Status listed = visit_processes([&](const PROCESSENTRY32W& found) {
        ProcessEntry entry = entry_of(found);
        // The idle process (0) has no program of its own.
        if (details == ProcessDetails::family_and_executable && entry.id != 0) {
            entry.executable = read_executable(entry.id);
        }
        processes.push_back(std::move(entry));
        return true;
    });
    if (!listed) return Failure{listed.error()};
    return processes;
}

std::optional<ProcessEntry> find_process(ProcessId id) {
    std::optional<ProcessEntry> entry;
    const Status listed = visit_processes([&](const PROCESSENTRY32W& found) {
        if (found.th32ProcessID != static_cast<DWORD>(id)) return true;
        entry = entry_of(found);
        return false;
    });
    return listed ? entry : std::nullopt;
}

}  // namespace qyn::os
