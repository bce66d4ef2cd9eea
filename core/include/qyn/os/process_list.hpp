// The processes that run on the system, as one look sees them: for following a tree of
// processes by their parents and for finding which programs run from a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "qyn/base/result.hpp"
#include "qyn/os/process.hpp"

namespace qyn::os {

/// One process as the look found it.
struct ProcessEntry {
    ProcessId id = 0;
    /// The process that started it, or the one it came to when that one ended (on Linux its
    /// subreaper); 0 when it has none. On Windows the number may since have been given to
    /// another process.
    ProcessId parent = 0;
    /// The session it belongs to (on Linux its leader's pid); none where the system has no
    /// such thing.
    std::optional<ProcessId> session;
    /// It has ended, but its parent has not collected its end yet (on Linux a zombie; Windows
    /// lists no such process).
    bool ended = false;
    /// The file of the program it runs; empty when not asked for or not readable (another
    /// user's process). On Linux a program whose file was removed since it started reads
    /// "<path> (deleted)".
    std::filesystem::path executable;
};

enum class ProcessDetails {
    family,                // id, parent, session and whether it has ended
    family_and_executable  // and the file of its program, which costs a look more per process
};

/// Every process of the system. Processes come and go while the look goes on: one that is
/// gone before it is read is left out. Fails only when the system's list cannot be read.
Result<std::vector<ProcessEntry>> list_processes(ProcessDetails details = ProcessDetails::family);

/// The process with this id, without its executable; nothing when there is none (it has
/// ended and been collected).
std::optional<ProcessEntry> find_process(ProcessId id);

}  // namespace qyn::os
