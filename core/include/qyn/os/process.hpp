// Child processes of the shell: creation with pipes, their end, and keeping a server's whole
// process tree tied to the shell's life.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

    bool operator==(const ProcessSpec&) const = default;
};

/// A created child: its standard input is /dev/null, its standard output and error are the
/// write ends of the two pipes whose read ends are here. It leads a session of its own, so
/// its process group id is its pid.
struct ChildProcess {
    pid_t pid = -1;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;
};

/// Creates the child without copying the shell's memory; the failure is the operating
/// system's error text, also for a program or working directory that does not exist.
Result<ChildProcess> start_process(const ProcessSpec& request);

/// Waits until the child has ended and reaps it. The exit code of a normal exit; nothing when
/// a signal ended it or the wait failed.
std::optional<int> wait_for_exit(pid_t pid);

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

/// The program that holds a server's process tree, installed beside the executables.
inline constexpr std::string_view server_keeper_name = "qyn-server-keeper";

/// The keeper beside the running executable.
std::filesystem::path installed_server_keeper();

/// Whether a job child's whole tree is tied to the job, as the log's job notes tell it.
enum class JobAssignment {
    assigned,
    no_job,         // no keeper could be started: the child runs on its own
    assign_failed,  // the keeper runs but cannot hold what leaves the child's session
};

class ProcessJob;

/// A child started in a job, with what it takes to follow it to its end. Its wait
/// operations block; one thread waits for one child.
class JobChild {
   public:
    JobChild(JobChild&&) noexcept;
    JobChild& operator=(JobChild&&) = delete;
    /// Ends the child's tree if it still runs and reaps what is left to reap.
    ~JobChild();

    pid_t pid() const { return pid_; }
    JobAssignment assignment() const { return assignment_; }
    /// The read ends of the child's standard output and error, for the readers to take.
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;

    /// Waits until the child itself has ended, and tells how. The processes it started may
    /// still run (until the job ends them). When its keeper is lost, or does not leave within
    /// stop_deadline once asked to end, the shell ends the child's tree itself.
    ChildEnd wait_for_exit();
    /// Waits at most the timeout for the child's end to be known, without taking it: true when
    /// wait_for_exit would now return at once. A child without a keeper is not waited for.
    bool ended_within(std::chrono::milliseconds timeout) const;
    /// Waits until every process of the child's tree has ended and has been reaped; at most
    /// stop_deadline once an end was asked for (end, or the job's end).
    void wait_until_gone();
    /// Ends the child and everything it started, at once.
    void end();

   private:
    friend class ProcessJob;
    struct Unkept;
    JobChild(pid_t pid, JobAssignment assignment);
    /// Waits until the keeper's report pipe has something to read (a report, or its end):
    /// false once the end asked for is past its deadline.
    bool await_reports();
    /// Ends the tree as its keeper would have, and the keeper with it.
    void end_tree_without_keeper();

    ProcessSpec request_;  // what it was started for
    pid_t pid_ = -1;
    JobAssignment assignment_ = JobAssignment::no_job;
    bool ended_ = false;  // the child itself has been seen to end
    // With a keeper: the keeper, the pipe of its reports, its control socket, the job's end
    // signal and, once an end was asked for, the moment the keeper must have left by.
    pid_t keeper_ = -1;
    UniqueFd reports_;
    UniqueFd control_;
    UniqueFd job_ended_;
    std::optional<std::chrono::steady_clock::time_point> end_by_;
    // Without one: the job's list of such children, which stop ends by their sessions.
    std::shared_ptr<Unkept> unkept_;
};

/// The Linux stand-in for a kill-on-close job object. Every child runs below a keeper process
/// of its own (qyn-server-keeper), which is the subreaper of the child's tree, so no
/// descendant can leave it, however it daemonises. The keepers watch one pipe whose write end
/// only this job holds: when the job ends (end_all, or the shell process ends in any way,
/// SIGKILL included) they kill everything they hold and reap it. The shell process becomes a
/// child subreaper as well, so that the tree of a keeper that is lost comes to the shell, which
/// ends it (server_keeper_protocol.hpp).
class ProcessJob {
   public:
    explicit ProcessJob(std::filesystem::path keeper = installed_server_keeper());
    /// Ends every tree, as end_all.
    ~ProcessJob();
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    /// Starts the child in the job; when no keeper can be started, on its own (no_job). The
    /// failure is the operating system's error text of the child's own start. A child started
    /// after end_all is ended at once.
    Result<JobChild> start(const ProcessSpec& request);

    /// Ends every tree started in the job, now and for every later start. Returns at once;
    /// the children's waits tell when they are gone.
    void end_all();
    /// Makes a spare keeper ready for the next start of the child's request. With an exit code,
    /// hands it to the child's keeper as well, which then starts the next server itself the
    /// moment the child exits with that code: the caller has decided that such an exit restarts
    /// at once. Best done once the child has loaded: loading the spare at the same time would
    /// slow the child's start.
    void prepare_next_start(const JobChild& child, std::optional<int> go_on_exit_code);
    /// Gives up the spare keeper made ready for the next start: no start is coming.
    void release_spare();

    /// A descriptor that turns readable (end-of-file) once the job has ended, for waits that
    /// must end with it; -1 when the job could not be set up.
    int end_signal() const { return job_read_.get(); }

   private:
    /// A keeper started, not yet handed to a child: its pid (ended and reaped when it is
    /// destroyed) and the shell's ends of its pipes and socket.
    struct Keeper {
        ProcessSpec request;  // what it was started for
        pid_t pid = -1;
        UniqueFd reports;
        UniqueFd stdout_pipe;
        UniqueFd stderr_pipe;
        UniqueFd control;  // a spare's first byte there starts its server
        Keeper() = default;
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;
        ~Keeper();
    };

    Result<JobChild> start_kept(const ProcessSpec& request, bool& keeper_started);
    Result<JobChild> start_unkept(const ProcessSpec& request);
    Result<std::unique_ptr<Keeper>> launch_keeper(const ProcessSpec& request, bool spare);
    /// Reads the keeper's first report; keeper_started tells whether it could tell at all.
    Result<JobChild> await_start(Keeper&& keeper, bool& keeper_started);
    /// Starts a spare keeper for the next start of the same request, unless one is ready.
    void prepare_spare(const ProcessSpec& request);
    /// Hands the spare to the child's keeper, which starts it when the child exits with the
    /// code.
    void hand_spare_to(const JobChild& child, int go_on_exit_code);

    std::filesystem::path keeper_;
    std::mutex mutex_;
    UniqueFd job_read_;              // handed to every keeper
    UniqueFd job_write_;             // closing it ends every keeper's tree
    std::unique_ptr<Keeper> spare_;  // a keeper waiting for the next start
    std::shared_ptr<JobChild::Unkept> unkept_;
};

}  // namespace qyn::os
