// Child processes of the shell: creation with pipes, their end, and keeping their whole process
// tree tied to the shell's life.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qyn/base/result.hpp"
#include "qyn/base/unique_fd.hpp"

namespace qyn::os {

struct ProcessSpec {
    std::string program;  // used as given: never searched for in PATH
    std::vector<std::string> args;
    /// Added to the shell's own environment; a variable of the same name is replaced.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> working_dir;
};

/// A created child: its standard input is /dev/null, its standard output and error are the
/// write ends of the two pipes whose read ends are here. It leads a session of its own, so
/// its process group id is its pid, and it dies with the shell.
struct ChildProcess {
    pid_t pid = -1;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;
};

/// Creates the child; the failure is the operating system's error text, also for a program
/// or working directory that does not exist (the child reports why its exec failed).
Result<ChildProcess> start_process(const ProcessSpec& request);

/// Waits until the child has ended and reaps it. The exit code of a normal exit; nothing when
/// a signal ended it or the wait failed.
std::optional<int> wait_for_exit(pid_t pid);

/// The shell's stand-in for a kill-on-close job: every child put into it, its process group
/// and its session are ended when the shell process ends, however it ends.
enum class JobAssignment {
    assigned,
    no_job,         // the job could not be set up in this process
    assign_failed,  // the job exists but did not take this child
};

/// Creates the job on first use (and never retries a failed creation), then adds the child.
JobAssignment assign_to_job(pid_t child);

/// Ends the child, every descendant of it and every process left in the session of any child
/// of the job, with SIGKILL, and waits until they are gone or the bound has passed (a process
/// stuck in uninterruptible sleep cannot be waited for without limit). The child itself is
/// left for wait_for_exit to reap.
void end_process_tree(pid_t child, std::chrono::milliseconds bound);

/// Reaps the zombies that the job's processes left with the shell (the shell adopts orphaned
/// descendants so that they stay findable) and forgets sessions that have emptied.
void reap_job_orphans();

}  // namespace qyn::os
