// Child processes of the shell: creation with pipes, their end, and keeping a server's whole
// process tree tied to the shell's life.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyn/base/result.hpp"
#include "qyn/os/pipe.hpp"

namespace qyn::os {

struct ProcessSpec {
    std::string program;  // used as given: never searched for in PATH
    std::vector<std::string> args;
    /// Added to the shell's own environment; a variable of the same name is replaced.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> working_dir;
    /// The working folder (with the folders above it) is made first if it is not there: a
    /// data folder that someone deleted while the program ran.
    bool make_working_dir = false;

    bool operator==(const ProcessSpec&) const = default;
};

/// A process's number, as the system shows it (a pid, a Windows process id).
using ProcessId = std::int64_t;

/// A created child: its standard input is the null device, its standard output and error are
/// the write ends of the two pipes whose read ends are here. It starts without a console
/// window and, on Linux, leads a session of its own (its process group id is its pid).
class ChildProcess {
   public:
    struct Native;  // the platform's hold on the process
    explicit ChildProcess(std::unique_ptr<Native> native);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    /// Lets go of the process without waiting for it.
    ~ChildProcess();

    ProcessId id() const;
    /// Waits until the child has ended and reaps it. The exit code of a normal exit; nothing
    /// when a signal ended it or the wait failed.
    std::optional<int> wait_for_exit();

    InputPipe stdout_pipe;
    InputPipe stderr_pipe;

   private:
    std::unique_ptr<Native> native_;
};

/// Creates the child without copying the shell's memory; the failure is the operating
/// system's error text, also for a program or working directory that does not exist.
Result<ChildProcess> start_process(const ProcessSpec& request);

/// Starts a program that outlives the shell (the installer of an update): the same fresh start
/// as every child (no console window; on Linux a session of its own, default signal handling
/// and an empty mask), but outside any job, its standard input, output and error on the null
/// device, and not waited for. The failure is the operating system's error text.
Status start_detached(const ProcessSpec& request);

/// How a child ended, as far as the shell can tell: its exit code, or the signal that ended
/// it; neither when that cannot be known (its keeper was lost, or the wait failed).
struct ChildEnd {
    std::optional<int> exit_code;
    std::optional<int> signal;

    bool operator==(const ChildEnd&) const = default;
};

/// How long a keeper asked to end its tree (stop, the shell's exit) may take before the shell
/// ends the tree itself: a keeper that is stopped or stuck must not hold the shell's exit.
inline constexpr std::chrono::seconds stop_deadline{3};

/// The program that holds a server's process tree on Linux, installed beside the executables.
inline constexpr std::string_view server_keeper_name = "qyn-server-keeper";

/// The keeper beside the running executable; none on Windows, where the job object holds the
/// tree.
std::filesystem::path installed_server_keeper();

/// Whether a job child's whole tree is tied to the job, as the log's job notes tell it.
enum class JobAssignment {
    assigned,
    no_job,         // no job could be set up (no job object; no keeper could be started)
    assign_failed,  // the job exists but cannot hold the child's tree
};

/// A child started in a job, with what it takes to follow it to its end. Its wait
/// operations block; one thread waits for one child.
class JobChild {
   public:
    struct Native;  // the platform's hold on the child and on what keeps its tree
    explicit JobChild(std::unique_ptr<Native> native);
    JobChild(JobChild&&) noexcept;
    JobChild& operator=(JobChild&&) = delete;
    /// Ends the child's tree if it still runs and reaps what is left to reap.
    ~JobChild();

    ProcessId pid() const;
    JobAssignment assignment() const;
    /// The read ends of the child's standard output and error, for the readers to take.
    InputPipe stdout_pipe;
    InputPipe stderr_pipe;

    /// Waits until the child itself has ended, and tells how. The processes it started may
    /// still run (until the job ends them). When what holds its tree is lost, or does not
    /// leave within stop_deadline once asked to end, the shell ends the child's tree itself.
    ChildEnd wait_for_exit();
    /// Waits at most the timeout for the child's end to be known, without taking it: true when
    /// wait_for_exit would now return at once. A child outside the job is not waited for.
    bool ended_within(std::chrono::milliseconds timeout) const;
    /// Waits until every process of the child's tree has ended and has been reaped; at most
    /// stop_deadline once an end was asked for (end, or the job's end).
    void wait_until_gone();
    /// Ends the child and everything it started, at once.
    void end();

    Native& native() { return *native_; }
    const Native& native() const { return *native_; }

   private:
    std::unique_ptr<Native> native_;
};

/// A kill-on-close job: every process of a child's tree ends when the job ends (end_all, or
/// the shell process ends in any way, a forced end included).
///
/// On Windows it is a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE. On Linux, every
/// child runs below a keeper process of its own (qyn-server-keeper), which is the subreaper of
/// the child's tree, so no descendant can leave it, however it daemonises. The keepers watch
/// one pipe whose write end only this job holds: when the job ends they kill everything they
/// hold and reap it. The shell process becomes a child subreaper as well, so that the tree of
/// a keeper that is lost comes to the shell, which ends it (server_keeper_protocol.hpp).
class ProcessJob {
   public:
    /// keeper: the program that holds each tree, where the platform needs one (Linux).
    explicit ProcessJob(std::filesystem::path keeper = installed_server_keeper());
    /// Ends every tree, as end_all.
    ~ProcessJob();
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    /// Starts the child in the job; when the job cannot hold it, on its own (no_job). The
    /// failure is the operating system's error text of the child's own start. A child started
    /// after end_all is ended at once.
    Result<JobChild> start(const ProcessSpec& request);

    /// Ends every tree started in the job, now and for every later start. Returns at once;
    /// the children's waits tell when they are gone.
    void end_all();
    /// Restarts decided ahead of their time, in a row: the one after the child exits with
    /// exit_code, then the one after the server of the next start exits with it, and so on,
    /// starts in all (none when 0).
    struct DecidedRestarts {
        int exit_code = 0;
        std::size_t starts = 0;
    };
    /// Makes the next starts_ahead starts of the child's request ready ahead of time, where the
    /// platform gains from that (Linux: spare keepers): two or more for a server whose runs end
    /// at once, so that the starts after the next one do not wait for a spare to load either.
    /// The starts decided are handed down the line (Linux: to the child's keeper, and each
    /// spare to the one before it), which then starts each next server itself the moment the
    /// server before exits with the code. Best done once the child has loaded: loading the
    /// spares at the same time would slow its start.
    void prepare_next_start(const JobChild& child, std::size_t starts_ahead,
                            DecidedRestarts decided);
    /// Gives up what was made ready for all but the next keep starts: none is coming (0), or
    /// the server has settled and one start ahead is enough.
    void release_starts_beyond(std::size_t keep);

    /// Signalled once the job has ended, for waits that must end with it.
    const EndSignal& end_signal() const;

    struct Native;  // the platform's job

   private:
    std::shared_ptr<Native> native_;  // shared with the children where the platform needs it
};

}  // namespace qyn::os
