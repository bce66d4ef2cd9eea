// Child processes on Linux: fork/exec with pipes, a kill-on-close "job" kept by a small
// keeper process, and ending a whole process tree.
#include "qyn/os/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "qyn/base/system.hpp"

extern char** environ;

namespace qyn::os {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Process table. Everything here uses raw system calls and stack buffers only, because the
// keeper process runs it after a fork of the multi-threaded shell, where malloc and every lock
// another thread may have held are off limits.

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;

    bool alive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

bool parse_decimal(const char*& cursor, const char* end, long& value) {
    bool negative = false;
    if (cursor < end && *cursor == '-') {
        negative = true;
        ++cursor;
    }
    if (cursor >= end || *cursor < '0' || *cursor > '9') return false;
    long result = 0;
    while (cursor < end && *cursor >= '0' && *cursor <= '9')
        result = result * 10 + (*cursor++ - '0');
    value = negative ? -result : result;
    return true;
}

/// Reads /proc/<pid>/stat. The command name in parentheses may itself hold ")" and spaces, so
/// the fields are read after the last ")".
bool read_process_entry(pid_t pid, ProcessEntry& entry) {
    char path[64] = "/proc/";
    char digits[16];
    int length = 0;
    for (pid_t rest = pid; rest > 0; rest /= 10)
        digits[length++] = static_cast<char>('0' + rest % 10);
    int at = 6;
    while (length > 0) path[at++] = digits[--length];
    const char suffix[] = "/stat";
    for (char c : suffix) path[at++] = c;

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t got = read_some(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return false;

    const char* end = buffer + got;
    const char* cursor = end;
    while (cursor > buffer && cursor[-1] != ')') --cursor;
    if (cursor == buffer || end - cursor < 2) return false;
    ++cursor;  // the space after ")"
    entry.pid = pid;
    entry.state = *cursor++;
    long parent = 0, group = 0, session = 0;
    if (cursor >= end || *cursor++ != ' ' || !parse_decimal(cursor, end, parent)) return false;
    if (cursor >= end || *cursor++ != ' ' || !parse_decimal(cursor, end, group)) return false;
    if (cursor >= end || *cursor++ != ' ' || !parse_decimal(cursor, end, session)) return false;
    entry.parent = static_cast<pid_t>(parent);
    entry.group = static_cast<pid_t>(group);
    entry.session = static_cast<pid_t>(session);
    return true;
}

struct LinuxDirent64 {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short record_length;
    unsigned char type;
    char name[1];
};

/// Calls visit(entry) for every process that can be read from /proc.
template <class Visit>
void for_each_process(Visit&& visit) {
    const int directory = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* record = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += record->record_length;
            long pid = 0;
            const char* name = record->name;
            const char* name_end = name;
            while (*name_end != '\0') ++name_end;
            if (!parse_decimal(name, name_end, pid) || name != name_end || pid <= 0) continue;
            ProcessEntry entry;
            if (read_process_entry(static_cast<pid_t>(pid), entry)) visit(entry);
        }
    }
    ::close(directory);
}

// ---------------------------------------------------------------------------------------------
// The launcher thread.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not when the process
// does. Start attempts run on short-lived threads (an exit watcher, a delayed retry), so a
// child forked there would be killed as soon as that thread finished. Every fork therefore
// happens on this one thread, which lives as long as the process. It keeps every signal
// blocked, so that no handler the shell installed can run in a child between fork and exec.

class Launcher {
   public:
    /// Runs work on the launcher thread and waits for it; false when the thread is missing.
    bool run(const std::function<void()>& work) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { serve(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                return false;
            }
        }
        Request request{&work};
        queue_.push_back(&request);
        wake_.notify_all();
        finished_.wait(lock, [&] { return request.done; });
        return true;
    }

   private:
    struct Request {
        const std::function<void()>* work;
        bool done = false;
    };

    void serve() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Request* request = queue_.front();
            queue_.pop_front();
            lock.unlock();
            (*request->work)();
            lock.lock();
            request->done = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Request*> queue_;
    bool started_ = false;
};

Launcher& launcher() {
    // Never destroyed: its thread serves until the process ends, and a static destructor
    // would tear the queue down under it at exit.
    static Launcher* instance = new Launcher();
    return *instance;
}

// ---------------------------------------------------------------------------------------------
// The child between fork and exec: only async-signal-safe calls.

int dup_above_std(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int dup_onto(int from, int to) {
    return retry_on_eintr([&] { return ::dup2(from, to); });
}

void reset_signal_dispositions() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        ::sigaction(signal_number, &default_action, nullptr);  // glibc's own refuse: fine
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

/// Marks every descriptor above the standard three close-on-exec, so the server inherits
/// nothing of the shell's (window system sockets, other children's pipes).
void close_inherited_on_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
    const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < limit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
    retry_on_eintr([&] { return ::write(report_fd, &error, sizeof error); });
    ::_exit(127);
}

struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // nullptr: keep the shell's
    int null_input;
    int output_write;
    int error_write;
    int report_write;  // close-on-exec: closed by a successful exec, written on failure
    pid_t shell;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
    // A session of its own makes the child the leader of a process group that the whole
    // tree can be signalled through, and detaches it from the shell's terminal.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The shell may have ended between fork and prctl; the death signal would then never come.
    if (::getppid() != plan.shell) ::_exit(127);
    reset_signal_dispositions();

    // Lift the three sources above the standard descriptors first: when the shell runs with
    // closed standard descriptors, a pipe end may itself be 0, 1 or 2.
    const int input = dup_above_std(plan.null_input);
    const int output = dup_above_std(plan.output_write);
    const int error = dup_above_std(plan.error_write);
    if (input < 0 || output < 0 || error < 0) report_and_exit(plan.report_write, errno);
    if (dup_onto(input, 0) < 0 || dup_onto(output, 1) < 0 || dup_onto(error, 2) < 0) {
        report_and_exit(plan.report_write, errno);
    }
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
        report_and_exit(plan.report_write, errno);
    }
    close_inherited_on_exec();
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(plan.report_write, errno);
}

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

// ---------------------------------------------------------------------------------------------
// The job.
//
// Linux has no kill-on-close job object. The shell stands in for it with three measures:
// every child gets PR_SET_PDEATHSIG(SIGKILL); the shell is a child subreaper, so descendants
// orphaned while it runs are re-parented to it and stay findable; and a keeper process, forked
// once, learns the session of every child over a socket. When the shell ends in any way, the
// keeper reads end-of-file and kills every process left in those sessions, which reaches the
// grandchildren that the death signal does not.

constexpr int max_kept_sessions = 4096;

[[noreturn]] void keeper_main(int socket_fd) {
    ::setsid();  // out of the shell's terminal and process group: Ctrl+C must not end it first
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (int signal_number :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::sigaction(signal_number, &ignore, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "qyn-job");

    // Hold nothing of the shell's: a copied pipe or socket end would keep a peer from ever
    // seeing the shell close it.
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device >= 0) {
        for (int fd = 0; fd < 3; ++fd) dup_onto(null_device, fd);
    }
    const int kept = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 3);
    if (kept > 3) {
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(kept - 1), 0U);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(kept + 1), ~0U, 0U);

    static pid_t sessions[max_kept_sessions];
    int count = 0;
    unsigned char message[sizeof(std::int32_t)];
    std::size_t filled = 0;
    for (;;) {
        const ssize_t got = ::read(kept, message + filled, sizeof message - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
        if (filled < sizeof message) continue;
        filled = 0;
        std::int32_t value;
        std::memcpy(&value, message, sizeof value);
        if (value > 0) {
            if (count == max_kept_sessions) {  // keep the newest: drop the oldest
                for (int at = 1; at < count; ++at) sessions[at - 1] = sessions[at];
                --count;
            }
            sessions[count++] = value;
        } else if (value < 0) {
            for (int at = 0; at < count; ++at) {
                if (sessions[at] == -value) {
                    sessions[at] = sessions[--count];
                    break;
                }
            }
        }
    }

    // The shell is gone. Several passes, because a process may fork while we look.
    for (int pass = 0; pass < 3; ++pass) {
        for (int at = 0; at < count; ++at) ::kill(-sessions[at], SIGKILL);
        for_each_process([&](const ProcessEntry& entry) {
            for (int at = 0; at < count; ++at) {
                if (entry.session == sessions[at] || entry.group == sessions[at]) {
                    ::kill(entry.pid, SIGKILL);
                    return;
                }
            }
        });
    }
    ::_exit(0);
}

enum class JobState { untried, ready, unavailable };

struct Job {
    std::mutex mutex;
    JobState state = JobState::untried;
    UniqueFd keeper_socket;
    pid_t keeper = -1;
    std::set<pid_t> sessions;  // of every child assigned, until their sessions have emptied

    bool send(std::int32_t value) {
        const char* bytes = reinterpret_cast<const char*>(&value);
        std::size_t sent = 0;
        while (sent < sizeof value) {
            const ssize_t result =
                ::send(keeper_socket.get(), bytes + sent, sizeof value - sent, MSG_NOSIGNAL);
            if (result < 0 && errno == EINTR) continue;
            if (result <= 0) return false;
            sent += static_cast<std::size_t>(result);
        }
        return true;
    }

    void create() {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            state = JobState::unavailable;
            return;
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            state = JobState::unavailable;
            return;
        }
        UniqueFd shell_end(ends[0]);
        UniqueFd keeper_end(ends[1]);
        pid_t forked = -1;
        const bool ran = launcher().run([&] {
            forked = ::fork();
            if (forked == 0) keeper_main(keeper_end.get());
        });
        if (!ran || forked < 0) {
            state = JobState::unavailable;
            return;
        }
        keeper = forked;
        keeper_socket = std::move(shell_end);
        state = JobState::ready;
    }
};

Job& job() {
    static Job* instance = new Job();  // lives as long as the process, like its keeper
    return *instance;
}

/// The job's sessions and the given child: what stop must end.
std::set<pid_t> sessions_to_end(pid_t child) {
    Job& the_job = job();
    std::lock_guard lock(the_job.mutex);
    std::set<pid_t> result = the_job.sessions;
    result.insert(child);
    return result;
}

pid_t keeper_pid() {
    Job& the_job = job();
    std::lock_guard lock(the_job.mutex);
    return the_job.keeper;
}

}  // namespace

Result<ChildProcess> start_process(const ProcessSpec& request) {
    std::vector<std::string> argv_texts;
    argv_texts.push_back(request.program);
    argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env_texts = child_environment(request.env);
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) return Failure{error_text(errno)};
    auto output = make_pipe();
    if (!output) return Failure{output.error()};
    auto error = make_pipe();
    if (!error) return Failure{error.error()};
    auto report = make_pipe();
    if (!report) return Failure{report.error()};

    const ChildPlan plan{
        request.program.c_str(),
        argv.data(),
        envp.data(),
        request.working_dir ? request.working_dir->c_str() : nullptr,
        null_input.get(),
        output.value().write_end.get(),
        error.value().write_end.get(),
        report.value().write_end.get(),
        ::getpid(),
    };
    pid_t pid = -1;
    int fork_error = 0;
    const bool ran = launcher().run([&] {
        pid = ::fork();
        if (pid == 0) run_child(plan);
        if (pid < 0) fork_error = errno;
    });
    if (!ran) return Failure{error_text(EAGAIN)};
    if (pid < 0) return Failure{error_text(fork_error)};

    // Our copies of the child's ends must go, or the pipes would never report end-of-file.
    null_input.reset();
    output.value().write_end.reset();
    error.value().write_end.reset();
    report.value().write_end.reset();

    int exec_error = 0;
    const ssize_t got = read_some(report.value().read_end.get(), &exec_error, sizeof exec_error);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int ignored;
        wait_eintr(pid, &ignored, 0);
        return Failure{error_text(exec_error)};
    }
    return ChildProcess{pid, std::move(output.value().read_end), std::move(error.value().read_end)};
}

std::optional<int> wait_for_exit(pid_t pid) {
    int status = 0;
    if (wait_eintr(pid, &status, 0) != pid) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

JobAssignment assign_to_job(pid_t child) {
    Job& the_job = job();
    std::lock_guard lock(the_job.mutex);
    if (the_job.state == JobState::untried) the_job.create();
    if (the_job.state == JobState::unavailable) return JobAssignment::no_job;
    if (!the_job.send(static_cast<std::int32_t>(child))) return JobAssignment::assign_failed;
    the_job.sessions.insert(child);
    return JobAssignment::assigned;
}

void end_process_tree(pid_t child, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const pid_t self = ::getpid();
    const pid_t keeper = keeper_pid();
    const std::set<pid_t> sessions = sessions_to_end(child);

    // Members: the child and its descendants (when the child is still the session leader we
    // started, not a stranger that reuses its number), and everything in the job's sessions.
    auto collect = [&] {
        std::vector<ProcessEntry> table;
        for_each_process([&](const ProcessEntry& entry) { table.push_back(entry); });
        std::set<pid_t> members;
        for (const auto& entry : table) {
            if (entry.pid == self || entry.pid == keeper) continue;
            if (sessions.count(entry.session) || sessions.count(entry.group))
                members.insert(entry.pid);
            if (entry.pid == child && entry.session == child) members.insert(child);
        }
        if (members.count(child)) {
            for (bool grew = true; grew;) {
                grew = false;
                for (const auto& entry : table) {
                    if (entry.pid != self && members.count(entry.parent) &&
                        members.insert(entry.pid).second) {
                        grew = true;
                    }
                }
            }
        }
        std::vector<ProcessEntry> result;
        for (const auto& entry : table) {
            if (members.count(entry.pid)) result.push_back(entry);
        }
        return result;
    };

    // Stop first, kill after: a killed parent's children are re-parented at once and would
    // drop out of the tree before we reach them, and a stopped process cannot fork.
    std::set<pid_t> signalled;
    for (int pass = 0; pass < 100 && Clock::now() < deadline; ++pass) {
        bool found_new = false;
        for (const auto& entry : collect()) {
            if (entry.alive() && signalled.insert(entry.pid).second) {
                ::kill(entry.pid, SIGSTOP);
                found_new = true;
            }
        }
        if (!found_new) break;
    }
    for (pid_t pid : signalled) ::kill(pid, SIGKILL);
    for (pid_t session : sessions) ::kill(-session, SIGKILL);

    for (;;) {
        bool any_alive = false;
        for (const auto& entry : collect()) {
            if (entry.alive()) {
                any_alive = true;
                ::kill(entry.pid, SIGKILL);  // a late fork that escaped the stopping pass
            } else if (entry.parent == self && entry.pid != child) {
                int ignored;
                wait_eintr(entry.pid, &ignored, WNOHANG);
            }
        }
        if (!any_alive || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void reap_job_orphans() {
    Job& the_job = job();
    std::set<pid_t> sessions;
    {
        std::lock_guard lock(the_job.mutex);
        sessions = the_job.sessions;
    }
    if (sessions.empty()) return;
    const pid_t self = ::getpid();
    std::set<pid_t> occupied;
    std::vector<pid_t> orphans;
    for_each_process([&](const ProcessEntry& entry) {
        const bool in_job = sessions.count(entry.session) || sessions.count(entry.group);
        if (!in_job) return;
        // The children we started are reaped by their own watchers, never here.
        if (entry.parent == self && !entry.alive() && !sessions.count(entry.pid)) {
            orphans.push_back(entry.pid);
        } else {
            occupied.insert(entry.session);
            occupied.insert(entry.group);
        }
    });
    for (pid_t orphan : orphans) {
        int ignored;
        wait_eintr(orphan, &ignored, WNOHANG);
    }
    std::lock_guard lock(the_job.mutex);
    for (pid_t session : sessions) {
        if (occupied.count(session)) continue;
        the_job.sessions.erase(session);
        if (the_job.state == JobState::ready) the_job.send(-static_cast<std::int32_t>(session));
    }
}

}  // namespace qyn::os
