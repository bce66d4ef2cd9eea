// Child processes on Linux: posix_spawn with pipes, and a kill-on-close "job" whose children
// each run below a keeper process (server_keeper_linux.cpp).
#include "qyn/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "os/native_linux.hpp"
#include "os/server_keeper_protocol.hpp"
#include "qyn/base/system.hpp"
#include "qyn/os/process_list.hpp"

extern char** environ;

namespace qyn::os {
namespace {

/// The environment as strings "NAME=value": the shell's own, then the additions, each
/// replacing an inherited variable of the same name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(additions.begin(), additions.end(),
                        [&](const auto& addition) { return addition.first == name; });
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : additions) result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

/// A program's arguments and environment, with the pointer arrays that exec wants. The
/// pointers point into the strings, so an invocation stays where it was made.
struct Invocation {
    Invocation(std::vector<std::string> arguments,
               const std::vector<std::pair<std::string, std::string>>& additions)
        : argument_texts(std::move(arguments)),
          environment_texts(child_environment(additions)),
          argv(pointers_to(argument_texts)),
          envp(pointers_to(environment_texts)) {}
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    std::vector<std::string> argument_texts;
    std::vector<std::string> environment_texts;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Failure{error_text(errno)};
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

pid_t wait_eintr(pid_t pid, int* status, int options) {
    return retry_on_eintr([&] { return ::waitpid(pid, status, options); });
}

/// A fresh start for a program of the job: in a session of its own (a process group that can
/// be signalled as one, away from the shell's terminal), with the default disposition of
/// every signal and an empty signal mask, whatever the shell had. The keeper starts its
/// server alike.
void set_fresh_start(posix_spawnattr_t* attributes) {
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setflags(attributes,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setsigmask(attributes, &none);
    ::posix_spawnattr_setsigdefault(attributes, &all);
}

struct SpawnRequest {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // nullptr: keep the shell's
    /// descriptors[n] becomes descriptor n of the child; the child inherits nothing else.
    std::vector<int> descriptors;
};

/// Starts a program in a session of its own (a process group the whole session can be
/// signalled through, away from the shell's terminal), with default signal dispositions and
/// an empty signal mask. glibc's posix_spawn shares the shell's memory until the exec instead
/// of copying it, and reports the errno of a failed exec or chdir.
Result<pid_t> spawn(const SpawnRequest& request) {
    const int count = static_cast<int>(request.descriptors.size());
    // A source can itself be one of the target numbers (a shell started with closed standard
    // descriptors gets its pipe ends there); lift such sources above the targets first.
    std::vector<UniqueFd> lifted;
    std::vector<int> sources;
    for (int fd : request.descriptors) {
        if (fd >= count) {
            sources.push_back(fd);
            continue;
        }
        lifted.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, count));
        if (!lifted.back()) return Failure{error_text(errno)};
        sources.push_back(lifted.back().get());
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (int target = 0; target < count; ++target) {
        ::posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, count);
    if (request.working_dir != nullptr) {
        ::posix_spawn_file_actions_addchdir_np(&actions, request.working_dir);
    }
    set_fresh_start(&attributes);

    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, request.program, &actions, &attributes, request.argv, request.envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return Failure{error_text(error)};
    return pid;
}

/// The pipes of one child: standard input from /dev/null, standard output and error to pipes.
struct StandardPipes {
    UniqueFd null_input;
    Pipe output;
    Pipe error;
};

Result<StandardPipes> make_standard_pipes() {
    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return Failure{error_text(errno)};
    auto output = make_pipe();
    if (!output) return Failure{output.error()};
    auto error = make_pipe();
    if (!error) return Failure{error.error()};
    return StandardPipes{std::move(null_input), std::move(output).value(),
                         std::move(error).value()};
}

using Clock = std::chrono::steady_clock;

/// How a wait status ended: an exit code or a signal.
ChildEnd end_of(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
    return {};
}

/// Waits until fd turns readable. Once the job has ended (job_ended turns readable) or an end
/// was asked for (end_by set), waits at most until end_by: false when that came first.
bool await_readable(int fd, int job_ended, std::optional<Clock::time_point>& end_by) {
    for (;;) {
        int timeout_ms = -1;
        if (end_by) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_by - Clock::now());
            timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {end_by ? -1 : job_ended, POLLIN, 0}};
        const int ready = ::poll(watched, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;  // the read that follows tells what is wrong
        }
        if (watched[0].revents != 0) return true;
        if (watched[1].revents != 0) {
            end_by = Clock::now() + stop_deadline;
        } else if (ready == 0 && end_by && Clock::now() >= *end_by) {
            return false;
        }
    }
}

/// What of a keeper's tree the shell can end right now: every child of the keeper that has not
/// ended yet, every process of the server's session that has come to the shell (a child
/// subreaper) from a keeper that is gone, and everything below those, whatever its session.
/// Each hangs below the keeper or the shell by a chain of parents that have not been reaped,
/// so none can be a stranger that was given a number the tree had used.
std::vector<pid_t> reachable_tree(pid_t server, pid_t keeper) {
    const pid_t shell = ::getpid();
    auto listed = list_processes();
    if (!listed) return {};
    const std::vector<ProcessEntry>& processes = listed.value();
    std::vector<pid_t> found;
    for (const auto& process : processes) {
        if ((keeper > 0 && process.parent == keeper && !process.ended) ||
            (server > 0 && process.session == server && process.parent == shell)) {
            found.push_back(static_cast<pid_t>(process.id));
        }
    }
    for (std::size_t at = 0; at < found.size(); ++at) {
        for (const auto& process : processes) {
            const auto pid = static_cast<pid_t>(process.id);
            if (process.parent == found[at] &&
                std::find(found.begin(), found.end(), pid) == found.end()) {
                found.push_back(pid);
            }
        }
    }
    return found;
}

/// Ends what a keeper held, without the keeper: it was lost (killed), or it does not leave
/// when asked (stopped, stuck). Kills what is within reach round after round (the orphans of
/// each round come to the keeper, still their subreaper though stopped, or to the shell), the
/// keeper itself once none of its children is left running, and reaps what is the shell's to
/// reap. A process that had left both the server's session and its parent (a daemon) before a
/// keeper was lost is beyond reach: it came to the shell among the shell's own children. Gives
/// up after stop_deadline (a process stuck in the kernel ends when it can).
void end_tree_without_keeper(pid_t server, pid_t keeper) {
    const auto give_up_at = Clock::now() + stop_deadline;
    std::set<pid_t> ended;
    bool keeper_gone = keeper <= 0;
    for (;;) {
        // The keeper's children before the keeper goes: afterwards they are the shell's, among
        // the shell's own.
        const std::vector<pid_t> found = reachable_tree(server, keeper_gone ? -1 : keeper);
        for (pid_t pid : found) {
            ::kill(pid, SIGKILL);
            ended.insert(pid);
        }
        if (!keeper_gone) {
            if (found.empty()) ::kill(keeper, SIGKILL);
            int status = 0;
            const pid_t got = ::waitpid(keeper, &status, WNOHANG);
            keeper_gone = got == keeper || (got < 0 && errno == ECHILD);
        }
        for (auto pid = ended.begin(); pid != ended.end();) {
            int status = 0;
            const pid_t got = ::waitpid(*pid, &status, WNOHANG);
            const bool gone = got == *pid || (got < 0 && errno == ECHILD && !find_process(*pid));
            pid = gone ? ended.erase(pid) : std::next(pid);
        }
        if (found.empty() && ended.empty() && keeper_gone) return;
        if (Clock::now() >= give_up_at) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// The failure text of a start: which step failed, and the system's reason.
std::string start_failure(keeper::StartStep step, const ProcessSpec& request, int error) {
    if (step == keeper::StartStep::working_folder) {
        return "entering the working folder " + request.working_dir.value_or("") + ": " +
               error_text(error);
    }
    return "starting the program: " + error_text(error);
}

}  // namespace

Result<ChildProcess> start_process(const ProcessSpec& request) {
    std::vector<std::string> arguments{request.program};
    arguments.insert(arguments.end(), request.args.begin(), request.args.end());
    const Invocation invocation(std::move(arguments), request.env);

    auto pipes = make_standard_pipes();
    if (!pipes) return Failure{pipes.error()};
    StandardPipes& io = pipes.value();
    auto pid = spawn({request.program.c_str(),
                      invocation.argv.data(),
                      invocation.envp.data(),
                      request.working_dir ? request.working_dir->c_str() : nullptr,
                      {io.null_input.get(), io.output.write_end.get(), io.error.write_end.get()}});
    if (!pid) return Failure{pid.error()};
    ChildProcess child(std::make_unique<ChildProcess::Native>(pid.value()));
    child.stdout_pipe = input_pipe(std::move(io.output.read_end));
    child.stderr_pipe = input_pipe(std::move(io.error.read_end));
    return child;
}

Status start_detached(const ProcessSpec& request) {
    std::vector<std::string> arguments{request.program};
    arguments.insert(arguments.end(), request.args.begin(), request.args.end());
    const Invocation invocation(std::move(arguments), request.env);
    const UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return Failure{error_text(errno)};
    const int null = null_device.get();
    auto pid = spawn({request.program.c_str(),
                      invocation.argv.data(),
                      invocation.envp.data(),
                      request.working_dir ? request.working_dir->c_str() : nullptr,
                      {null, null, null}});
    if (!pid) return Failure{pid.error()};
    // Never reaped here: it outlives the shell, and once the shell has ended, init (or the
    // subreaper above the shell) reaps it.
    return success();
}

ProcessId ChildProcess::id() const {
    return native_->pid;
}

std::optional<int> ChildProcess::wait_for_exit() {
    int status = 0;
    if (wait_eintr(native_->pid, &status, 0) != native_->pid) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

std::filesystem::path installed_server_keeper() {
    auto executable = executable_path();
    if (!executable) return std::string(server_keeper_name);
    return executable.value().parent_path() / server_keeper_name;
}

// ---------------------------------------------------------------------------------------------
// Job children

/// A job's child and what keeps its tree: its keeper, or, without one, the job's list of such
/// children.
struct JobChild::Native {
    struct Unkept;
    Native(pid_t pid, JobAssignment assignment) : pid_(pid), assignment_(assignment) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    /// Ends the child's tree if it still runs and reaps what is left to reap.
    ~Native();

    ChildEnd wait_for_exit();
    bool ended_within(std::chrono::milliseconds timeout) const;
    void wait_until_gone();
    void end();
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
    std::optional<Clock::time_point> end_by_;
    // Without one: the job's list of such children, which stop ends by their sessions.
    std::shared_ptr<Unkept> unkept_;
};

/// The job's children that run without a keeper, by pid (their session and process group):
/// stop can reach no more of them than their sessions.
struct JobChild::Native::Unkept {
    std::mutex mutex;
    std::set<pid_t> sessions;
    bool ended = false;  // the job has ended: a child that registers now is ended at once

    void add(pid_t pid) {
        std::lock_guard lock(mutex);
        if (ended) {
            ::kill(-pid, SIGKILL);
        } else {
            sessions.insert(pid);
        }
    }
    /// Before the child is reaped: afterwards its number may belong to a stranger.
    void remove(pid_t pid) {
        std::lock_guard lock(mutex);
        sessions.erase(pid);
    }
    void end(pid_t pid) {
        std::lock_guard lock(mutex);
        if (sessions.count(pid)) ::kill(-pid, SIGKILL);
    }
    void end_all() {
        std::lock_guard lock(mutex);
        ended = true;
        for (pid_t pid : sessions) ::kill(-pid, SIGKILL);
    }
};

JobChild::JobChild(std::unique_ptr<Native> native) : native_(std::move(native)) {}
JobChild::JobChild(JobChild&&) noexcept = default;
JobChild::~JobChild() = default;

ProcessId JobChild::pid() const {
    return native_->pid_;
}
JobAssignment JobChild::assignment() const {
    return native_->assignment_;
}
ChildEnd JobChild::wait_for_exit() {
    return native_->wait_for_exit();
}
bool JobChild::ended_within(std::chrono::milliseconds timeout) const {
    return native_->ended_within(timeout);
}
void JobChild::wait_until_gone() {
    native_->wait_until_gone();
}
void JobChild::end() {
    native_->end();
}

JobChild::Native::~Native() {
    if (keeper_ < 0 && (pid_ < 0 || ended_)) return;
    end();
    wait_until_gone();
}

ChildEnd JobChild::Native::wait_for_exit() {
    if (ended_) return {};
    ended_ = true;
    if (keeper_ > 0) {
        keeper::Report report{};
        while (await_reports()) {
            const ssize_t got = read_some(reports_.get(), &report, sizeof report);
            if (got != static_cast<ssize_t>(sizeof report)) break;  // lost without its report
            if (report.kind != keeper::ReportKind::ended) continue;
            if (report.flag != 0) return {report.value, std::nullopt};
            if (report.value > 0) return {std::nullopt, report.value};
            return {};
        }
        end_tree_without_keeper();
        return {};
    }
    siginfo_t info{};
    retry_on_eintr([&] { return ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT); });
    unkept_->remove(pid_);
    int status = 0;
    if (wait_eintr(pid_, &status, 0) != pid_) return {};
    return end_of(status);
}

bool JobChild::Native::await_reports() {
    return await_readable(reports_.get(), job_ended_.get(), end_by_);
}

void JobChild::Native::end_tree_without_keeper() {
    os::end_tree_without_keeper(pid_, std::exchange(keeper_, -1));
    reports_.reset();
    ended_ = true;
}

bool JobChild::Native::ended_within(std::chrono::milliseconds timeout) const {
    if (ended_) return true;
    if (keeper_ < 0) return false;
    // A report waiting to be read: the end, or the keeper gone (end-of-file).
    pollfd report{reports_.get(), POLLIN, 0};
    return retry_on_eintr([&] { return ::poll(&report, 1, static_cast<int>(timeout.count())); }) !=
           0;
}

void JobChild::Native::wait_until_gone() {
    if (keeper_ < 0) {
        wait_for_exit();
        return;
    }
    // The keeper exits once nothing is left below it; its report pipe then reports the end.
    char drained[sizeof(keeper::Report)];
    for (;;) {
        if (!await_reports()) {
            end_tree_without_keeper();  // asked to end, it did not leave in time
            return;
        }
        if (read_some(reports_.get(), drained, sizeof drained) <= 0) break;
    }
    reports_.reset();
    int status = 0;
    wait_eintr(std::exchange(keeper_, -1), &status, 0);
    ended_ = true;
    // Killed after the server's end: what it still held has come to the shell.
    if (WIFSIGNALED(status)) os::end_tree_without_keeper(pid_, -1);
}

void JobChild::Native::end() {
    if (keeper_ > 0) {
        // Not reaped yet, so the number is still the keeper's; it ends its whole tree.
        ::kill(keeper_, SIGTERM);
        if (!end_by_) end_by_ = Clock::now() + stop_deadline;
    } else if (pid_ > 0 && !ended_) {
        unkept_->end(pid_);
    }
}

// ---------------------------------------------------------------------------------------------
// The job

struct ProcessJob::Native {
    explicit Native(std::filesystem::path keeper);
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native();

    Result<JobChild> start(const ProcessSpec& request);
    void end_all();
    void prepare_next_start(const JobChild& child, std::size_t starts_ahead,
                            DecidedRestarts decided);
    void release_starts_beyond(std::size_t keep);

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
    /// Starts spare keepers for the next starts of the same request until count are ready.
    void prepare_spares(const ProcessSpec& request, std::size_t count);
    /// Hands the spare at the position in the line to the keeper before it (the child's for
    /// the first, else the spare before it), which starts it when its server exits with the
    /// code.
    void hand_down(const JobChild& child, std::size_t position, int exit_code);
    /// The spares after the first keep taken out, under the lock, so that they are ended
    /// outside it.
    std::deque<std::unique_ptr<Keeper>> take_spares(std::size_t keep = 0);

    std::filesystem::path keeper_;
    std::mutex mutex_;
    UniqueFd job_read_;                           // handed to every keeper
    UniqueFd job_write_;                          // closing it ends every keeper's tree
    EndSignal end_signal_;                        // job_read_, for the waits of others
    std::deque<std::unique_ptr<Keeper>> spares_;  // keepers waiting for the next starts
    std::shared_ptr<JobChild::Native::Unkept> unkept_;
};

ProcessJob::ProcessJob(std::filesystem::path keeper)
    : native_(std::make_unique<Native>(std::move(keeper))) {}
ProcessJob::~ProcessJob() = default;

Result<JobChild> ProcessJob::start(const ProcessSpec& request) {
    return native_->start(request);
}
void ProcessJob::end_all() {
    native_->end_all();
}
void ProcessJob::prepare_next_start(const JobChild& child, std::size_t starts_ahead,
                                    DecidedRestarts decided) {
    native_->prepare_next_start(child, starts_ahead, decided);
}
void ProcessJob::release_starts_beyond(std::size_t keep) {
    native_->release_starts_beyond(keep);
}
const EndSignal& ProcessJob::end_signal() const {
    return native_->end_signal_;
}

ProcessJob::Native::Native(std::filesystem::path keeper)
    : keeper_(std::move(keeper)),
      end_signal_(std::make_unique<EndSignal::Native>()),
      unkept_(std::make_shared<JobChild::Native::Unkept>()) {
    // Whatever a lost keeper held is re-parented to the shell instead of to init, so that it
    // stays within reach (and its numbers stay reserved) until the shell has ended and reaped
    // it. Setting it again for a second job changes nothing.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        job_read_.reset(ends[0]);
        job_write_.reset(ends[1]);
    }
    end_signal_.native().fd = job_read_.get();
}

ProcessJob::Native::~Native() {
    end_all();
}

std::deque<std::unique_ptr<ProcessJob::Native::Keeper>> ProcessJob::Native::take_spares(
    std::size_t keep) {
    std::deque<std::unique_ptr<Keeper>> taken;
    std::lock_guard lock(mutex_);
    while (spares_.size() > keep) {
        taken.push_front(std::move(spares_.back()));
        spares_.pop_back();
    }
    return taken;
}

void ProcessJob::Native::release_starts_beyond(std::size_t keep) {
    take_spares(keep);
}

void ProcessJob::Native::end_all() {
    {
        std::lock_guard lock(mutex_);
        job_write_.reset();
    }
    take_spares();
    unkept_->end_all();
}

Result<JobChild> ProcessJob::Native::start(const ProcessSpec& request) {
    bool keeper_started = false;
    auto started = start_kept(request, keeper_started);
    if (!keeper_started) return start_unkept(request);
    if (started) started.value().native().request_ = request;
    return started;
}

void ProcessJob::Native::prepare_next_start(const JobChild& child, std::size_t starts_ahead,
                                            DecidedRestarts decided) {
    if (child.native().keeper_ < 0) return;  // no keeper to hand it to
    // Each spare is handed down as soon as it is ready: one that is ready already is not kept
    // waiting behind the loading of the ones after it. A spare handed down before (to the
    // spare that has become this child's keeper) is handed again, which changes nothing.
    for (std::size_t position = 0; position < std::max<std::size_t>(starts_ahead, 1); ++position) {
        prepare_spares(child.native().request_, position + 1);
        if (position < decided.starts) hand_down(child, position, decided.exit_code);
    }
}

Result<JobChild> ProcessJob::Native::start_kept(const ProcessSpec& request, bool& keeper_started) {
    // A spare for this very start skips the keeper's own start: the server starts at once.
    std::unique_ptr<Keeper> spare;
    {
        std::lock_guard lock(mutex_);
        if (!spares_.empty()) {
            spare = std::move(spares_.front());
            spares_.pop_front();
        }
    }
    if (spare && spare->request == request) {
        // The child before may have sent this go already; a spare that has gone sends no
        // report, and a fresh keeper takes its place.
        const char go = 1;
        ::send(spare->control.get(), &go, 1, MSG_NOSIGNAL);
        auto started = await_start(std::move(*spare), keeper_started);
        if (keeper_started) return started;
    }
    // For another start, or gone: it leaves without starting anything, and so do the spares
    // after it, which were made for the same request.
    if (spare) take_spares();
    spare.reset();

    auto keeper = launch_keeper(request, false);
    if (!keeper) return Failure{keeper.error()};
    return await_start(std::move(*keeper.value()), keeper_started);
}

void ProcessJob::Native::prepare_spares(const ProcessSpec& request, std::size_t count) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!job_write_ || spares_.size() >= count) return;  // ended, or enough are ready
        }
        auto keeper = launch_keeper(request, true);
        if (!keeper) return;  // the next start launches its keeper itself
        std::lock_guard lock(mutex_);
        // end_all may have come meanwhile: then the spare sees the job's end and leaves.
        if (!job_write_ || spares_.size() >= count) return;
        spares_.push_back(std::move(keeper.value()));
    }
}

void ProcessJob::Native::hand_down(const JobChild& child, std::size_t position, int exit_code) {
    std::lock_guard lock(mutex_);
    if (spares_.size() <= position) return;  // it could not be made
    const int receiver =
        position == 0 ? child.native().control_.get() : spares_[position - 1]->control.get();
    if (receiver < 0) return;
    // One byte, the exit code the spare is for, carrying the spare's control end. Without it
    // the keeper simply reports the end and the shell sends the go.
    char code = static_cast<char>(exit_code);
    iovec data{&code, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int handed = spares_[position]->control.get();
    std::memcpy(CMSG_DATA(header), &handed, sizeof handed);
    retry_on_eintr([&] { return ::sendmsg(receiver, &message, MSG_NOSIGNAL); });
}

Result<std::unique_ptr<ProcessJob::Native::Keeper>> ProcessJob::Native::launch_keeper(
    const ProcessSpec& request, bool spare) {
    if (!job_read_) return Failure{std::string("no job pipe")};
    const std::string program = keeper_.string();
    std::vector<std::string> arguments{program};
    if (request.working_dir) {
        arguments.push_back(keeper::chdir_option);
        arguments.push_back(*request.working_dir);
        if (request.make_working_dir) arguments.push_back(keeper::make_folder_option);
    }
    if (spare) arguments.push_back(keeper::on_go_option);
    arguments.push_back(keeper::end_of_options);
    arguments.push_back(request.program);
    arguments.insert(arguments.end(), request.args.begin(), request.args.end());
    const Invocation invocation(std::move(arguments), request.env);

    auto pipes = make_standard_pipes();
    if (!pipes) return Failure{pipes.error()};
    StandardPipes& io = pipes.value();
    auto reports = make_pipe();
    if (!reports) return Failure{reports.error()};
    // A socket, so that a keeper that has died gives an error, not a SIGPIPE, and so that a
    // spare's end can be handed over.
    int control_ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_ends) != 0) {
        return Failure{error_text(errno)};
    }
    UniqueFd control(control_ends[0]);
    const UniqueFd keeper_control(control_ends[1]);
    const std::vector<int> descriptors{
        io.null_input.get(), io.output.write_end.get(),       io.error.write_end.get(),
        job_read_.get(),     reports.value().write_end.get(), keeper_control.get()};
    auto started = spawn(
        {program.c_str(), invocation.argv.data(), invocation.envp.data(), nullptr, descriptors});
    if (!started) return Failure{started.error()};

    auto keeper = std::make_unique<Keeper>();
    keeper->request = request;
    keeper->pid = started.value();
    // Only the keeper's copies of its ends may stay open, or the pipes would never report
    // end-of-file.
    keeper->reports = std::move(reports.value().read_end);
    keeper->stdout_pipe = std::move(io.output.read_end);
    keeper->stderr_pipe = std::move(io.error.read_end);
    keeper->control = std::move(control);
    return keeper;
}

Result<JobChild> ProcessJob::Native::await_start(Keeper&& keeper, bool& keeper_started) {
    keeper::Report report{};
    std::optional<Clock::time_point> end_by;
    if (!await_readable(keeper.reports.get(), job_read_.get(), end_by)) {
        // The job has ended meanwhile and the keeper does not answer: it goes with its tree.
        keeper_started = true;
        end_tree_without_keeper(-1, std::exchange(keeper.pid, -1));
        return Failure{std::string("the server keeper did not answer")};
    }
    const ssize_t got = read_some(keeper.reports.get(), &report, sizeof report);
    if (got != static_cast<ssize_t>(sizeof report) ||
        (report.kind != keeper::ReportKind::started &&
         report.kind != keeper::ReportKind::start_failed)) {
        // The keeper ended before it could tell (it cannot run here, for one).
        return Failure{std::string("no keeper")};
    }
    keeper_started = true;
    if (report.kind == keeper::ReportKind::start_failed) {
        return Failure{start_failure(static_cast<keeper::StartStep>(report.flag), keeper.request,
                                     report.value)};
    }
    JobChild child(std::make_unique<JobChild::Native>(
        static_cast<pid_t>(report.value),
        report.flag != 0 ? JobAssignment::assigned : JobAssignment::assign_failed));
    JobChild::Native& kept = child.native();
    kept.keeper_ = std::exchange(keeper.pid, -1);
    kept.reports_ = std::move(keeper.reports);
    kept.control_ = std::move(keeper.control);
    kept.job_ended_.reset(::fcntl(job_read_.get(), F_DUPFD_CLOEXEC, 0));
    child.stdout_pipe = input_pipe(std::move(keeper.stdout_pipe));
    child.stderr_pipe = input_pipe(std::move(keeper.stderr_pipe));
    return child;
}

ProcessJob::Native::Keeper::~Keeper() {
    // A keeper not handed to a child: one that failed or a spare given up. A spare leaves
    // without starting anything, or ends what its go (perhaps sent by the keeper before it,
    // which may also still hold a copy of the control end) has started. Not reaped yet, so the
    // number is still the keeper's.
    control.reset();
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Its report pipe ends when it leaves; a "started" on the way names the server it started.
    pid_t server = -1;
    std::optional<Clock::time_point> end_by = Clock::now() + stop_deadline;
    for (;;) {
        if (!reports || !await_readable(reports.get(), -1, end_by)) {
            end_tree_without_keeper(server, pid);  // stopped or stuck: it does not leave
            return;
        }
        keeper::Report report{};
        const ssize_t got = read_some(reports.get(), &report, sizeof report);
        if (got <= 0) break;
        if (got == static_cast<ssize_t>(sizeof report) &&
            report.kind == keeper::ReportKind::started) {
            server = static_cast<pid_t>(report.value);
        }
    }
    int status = 0;
    wait_eintr(pid, &status, 0);
    if (WIFSIGNALED(status) && server > 0) end_tree_without_keeper(server, -1);
}

Result<JobChild> ProcessJob::Native::start_unkept(const ProcessSpec& request) {
    auto started = start_process(request);
    if (!started) {
        // posix_spawn reports the errno alone; a working folder that cannot be entered is
        // told as such.
        const bool folder_failed =
            request.working_dir && ::access(request.working_dir->c_str(), X_OK) != 0;
        const int error = errno;
        if (folder_failed) {
            return Failure{start_failure(keeper::StartStep::working_folder, request, error)};
        }
        return Failure{"starting the program: " + started.error()};
    }
    const auto pid = static_cast<pid_t>(started.value().id());
    JobChild child(std::make_unique<JobChild::Native>(pid, JobAssignment::no_job));
    child.stdout_pipe = std::move(started.value().stdout_pipe);
    child.stderr_pipe = std::move(started.value().stderr_pipe);
    child.native().unkept_ = unkept_;
    unkept_->add(pid);
    return child;
}

}  // namespace qyn::os
