// Child processes on Linux: posix_spawn with pipes, and a kill-on-close "job" whose children
// each run below a keeper process (server_keeper_linux.cpp).
#include "qyn/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "os/server_keeper_protocol.hpp"
#include "qyn/base/system.hpp"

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
    return ChildProcess{pid.value(), std::move(io.output.read_end), std::move(io.error.read_end)};
}

std::optional<int> wait_for_exit(pid_t pid) {
    int status = 0;
    if (wait_eintr(pid, &status, 0) != pid) return std::nullopt;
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

/// The job's children that run without a keeper, by pid (their session and process group):
/// stop can reach no more of them than their sessions.
struct JobChild::Unkept {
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

JobChild::JobChild(pid_t pid, JobAssignment assignment) : pid_(pid), assignment_(assignment) {}

JobChild::JobChild(JobChild&& other) noexcept
    : stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      request_(std::move(other.request_)),
      pid_(std::exchange(other.pid_, -1)),
      assignment_(other.assignment_),
      ended_(other.ended_),
      keeper_(std::exchange(other.keeper_, -1)),
      reports_(std::move(other.reports_)),
      control_(std::move(other.control_)),
      unkept_(std::move(other.unkept_)) {}

JobChild::~JobChild() {
    if (keeper_ < 0 && (pid_ < 0 || ended_)) return;
    end();
    wait_until_gone();
}

std::optional<int> JobChild::wait_for_exit() {
    if (ended_) return std::nullopt;
    ended_ = true;
    if (keeper_ > 0) {
        keeper::Report report{};
        for (;;) {
            const ssize_t got = read_some(reports_.get(), &report, sizeof report);
            if (got != static_cast<ssize_t>(sizeof report)) return std::nullopt;  // keeper gone
            if (report.kind != keeper::ReportKind::ended) continue;
            if (report.flag == 0) return std::nullopt;
            return report.value;
        }
    }
    siginfo_t info{};
    retry_on_eintr([&] { return ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT); });
    unkept_->remove(pid_);
    return os::wait_for_exit(pid_);
}

bool JobChild::ended_within(std::chrono::milliseconds timeout) const {
    if (ended_) return true;
    if (keeper_ < 0) return false;
    // A report waiting to be read: the end, or the keeper gone (end-of-file).
    pollfd report{reports_.get(), POLLIN, 0};
    return retry_on_eintr([&] { return ::poll(&report, 1, static_cast<int>(timeout.count())); }) !=
           0;
}

void JobChild::wait_until_gone() {
    if (keeper_ < 0) {
        wait_for_exit();
        return;
    }
    // The keeper exits once nothing is left below it; its report pipe then reports the end.
    char drained[sizeof(keeper::Report)];
    while (read_some(reports_.get(), drained, sizeof drained) > 0) {
    }
    reports_.reset();
    int ignored;
    wait_eintr(std::exchange(keeper_, -1), &ignored, 0);
    ended_ = true;
}

void JobChild::end() {
    if (keeper_ > 0) {
        // Not reaped yet, so the number is still the keeper's; it ends its whole tree.
        ::kill(keeper_, SIGTERM);
    } else if (pid_ > 0 && !ended_) {
        unkept_->end(pid_);
    }
}

// ---------------------------------------------------------------------------------------------
// The job

ProcessJob::ProcessJob(std::filesystem::path keeper, std::optional<int> restart_exit_code)
    : keeper_(std::move(keeper)),
      restart_exit_code_(restart_exit_code),
      unkept_(std::make_shared<JobChild::Unkept>()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        job_read_.reset(ends[0]);
        job_write_.reset(ends[1]);
    }
}

ProcessJob::~ProcessJob() {
    end_all();
}

void ProcessJob::release_spare() {
    std::unique_ptr<Keeper> spare;
    std::lock_guard lock(mutex_);
    spare = std::move(spare_);
}

void ProcessJob::end_all() {
    std::unique_ptr<Keeper> spare;
    {
        std::lock_guard lock(mutex_);
        job_write_.reset();
        spare = std::move(spare_);
    }
    unkept_->end_all();
}

Result<JobChild> ProcessJob::start(const ProcessSpec& request) {
    bool keeper_started = false;
    auto started = start_kept(request, keeper_started);
    if (!keeper_started) return start_unkept(request);
    if (started) started.value().request_ = request;
    return started;
}

void ProcessJob::prepare_next_start(const JobChild& child) {
    if (child.keeper_ < 0) return;  // no keeper to hand it to
    prepare_spare(child.request_);
    hand_spare_to(child);
}

Result<JobChild> ProcessJob::start_kept(const ProcessSpec& request, bool& keeper_started) {
    // A spare for this very start skips the keeper's own start: the server starts at once.
    std::unique_ptr<Keeper> spare;
    {
        std::lock_guard lock(mutex_);
        spare = std::move(spare_);
    }
    if (spare && spare->request == request) {
        // The child before may have sent this go already; a spare that has gone sends no
        // report, and a fresh keeper takes its place.
        const char go = 1;
        ::send(spare->control.get(), &go, 1, MSG_NOSIGNAL);
        auto started = await_start(std::move(*spare), keeper_started);
        if (keeper_started) return started;
    }
    spare.reset();  // for another start, or gone: it leaves without starting anything

    auto keeper = launch_keeper(request, false);
    if (!keeper) return Failure{keeper.error()};
    return await_start(std::move(*keeper.value()), keeper_started);
}

void ProcessJob::prepare_spare(const ProcessSpec& request) {
    {
        std::lock_guard lock(mutex_);
        if (!job_write_ || spare_) return;  // the job has ended, or one is ready
    }
    auto keeper = launch_keeper(request, true);
    if (!keeper) return;  // the next start launches its keeper itself
    std::lock_guard lock(mutex_);
    // end_all may have come meanwhile: then the spare sees the job's end and leaves.
    if (job_write_ && !spare_) spare_ = std::move(keeper.value());
}

void ProcessJob::hand_spare_to(const JobChild& child) {
    std::lock_guard lock(mutex_);
    if (!restart_exit_code_ || !spare_ || !child.control_) return;
    // One byte, the exit code the spare is for, carrying the spare's control end. Without it
    // the keeper simply reports the end and the shell sends the go.
    char code = static_cast<char>(*restart_exit_code_);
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
    const int handed = spare_->control.get();
    std::memcpy(CMSG_DATA(header), &handed, sizeof handed);
    retry_on_eintr([&] { return ::sendmsg(child.control_.get(), &message, MSG_NOSIGNAL); });
}

Result<std::unique_ptr<ProcessJob::Keeper>> ProcessJob::launch_keeper(const ProcessSpec& request,
                                                                      bool spare) {
    if (!job_read_) return Failure{std::string("no job pipe")};
    const std::string program = keeper_.string();
    std::vector<std::string> arguments{program};
    if (request.working_dir) {
        arguments.push_back(keeper::chdir_option);
        arguments.push_back(*request.working_dir);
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

Result<JobChild> ProcessJob::await_start(Keeper&& keeper, bool& keeper_started) {
    keeper::Report report{};
    const ssize_t got = read_some(keeper.reports.get(), &report, sizeof report);
    if (got != static_cast<ssize_t>(sizeof report) ||
        (report.kind != keeper::ReportKind::started &&
         report.kind != keeper::ReportKind::start_failed)) {
        // The keeper ended before it could tell (it cannot run here, for one).
        return Failure{std::string("no keeper")};
    }
    keeper_started = true;
    if (report.kind == keeper::ReportKind::start_failed) {
        return Failure{error_text(report.value)};
    }
    JobChild child(static_cast<pid_t>(report.value),
                   report.flag != 0 ? JobAssignment::assigned : JobAssignment::assign_failed);
    child.keeper_ = std::exchange(keeper.pid, -1);
    child.reports_ = std::move(keeper.reports);
    child.control_ = std::move(keeper.control);
    child.stdout_pipe = std::move(keeper.stdout_pipe);
    child.stderr_pipe = std::move(keeper.stderr_pipe);
    return child;
}

ProcessJob::Keeper::~Keeper() {
    // A keeper not handed to a child: one that failed or a spare given up. A spare leaves
    // without starting anything, or ends what its go (perhaps sent by the keeper before it,
    // which may also still hold a copy of the control end) has started. Not reaped yet, so the
    // number is still the keeper's.
    control.reset();
    if (pid > 0) {
        // Its process group: a spare waiting for its go waits in the server's process, which
        // is in that group until it starts.
        ::kill(-pid, SIGTERM);
        int ignored;
        wait_eintr(pid, &ignored, 0);
    }
}

Result<JobChild> ProcessJob::start_unkept(const ProcessSpec& request) {
    auto started = start_process(request);
    if (!started) return Failure{started.error()};
    JobChild child(started.value().pid, JobAssignment::no_job);
    child.stdout_pipe = std::move(started.value().stdout_pipe);
    child.stderr_pipe = std::move(started.value().stderr_pipe);
    child.unkept_ = unkept_;
    unkept_->add(child.pid_);
    return child;
}

}  // namespace qyn::os
