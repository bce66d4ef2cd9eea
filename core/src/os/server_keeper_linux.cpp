// The server keeper: runs the shop server below itself and makes sure that every process the
// server ever starts ends with it when the shell stops the server or ends.
//
// The keeper is the child subreaper of its tree: a process below it that loses its parent,
// however it daemonised (a double fork, setsid after its parent ended, a detached Node child),
// is re-parented to the keeper and to nobody else. So the keeper's own children are, at every
// moment, everything that is left of the tree's top, and ending the tree means killing the
// keeper's children until it has none. The keeper reports the server's start and end to the
// shell (server_keeper_protocol.hpp) and exits once nothing is left below it.
//
// It stays small on purpose: one per server start, single-threaded (the list of children it
// reads is per thread), no allocation, nothing but the C library.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/server_keeper_protocol.hpp"

extern char** environ;

namespace {

using namespace qyn::os::keeper;

/// How long the keeper waits for a killed child's end before it looks for new children again:
/// a process re-parented to it while it read the list is seen on the next round.
constexpr int relist_interval_ms = 20;

pid_t server = -1;
/// Set once the server has been reaped: a hand-over that comes later is too late to serve.
bool server_ended = false;
int signals_fd = -1;
char children_path[64];
/// The next start handed over by the shell: the control end of a spare keeper, and the exit
/// code of the server on which the spare gets its go from here. -1: none.
int next_start_fd = -1;
int next_start_on_exit_code = -1;

ssize_t retry_read(int fd, void* data, size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

void retry_write(int fd, const void* data, size_t size) {
    while (::write(fd, data, size) < 0 && errno == EINTR) {
    }
}

void send(ReportKind kind, std::int32_t value, std::int32_t flag) {
    const Report report{kind, value, flag};
    // A shell that is gone reads nothing; the keeper carries on all the same.
    retry_write(report_fd, &report, sizeof report);
}

void forget_next_start() {
    if (next_start_fd >= 0) ::close(next_start_fd);
    next_start_fd = -1;
}

enum class Control {
    nothing_more,  // nothing to read right now
    closed,        // the shell has nothing more to say (or there is no socket at all)
    go,            // a go: start the server (after the first, ignored)
    hand_over,     // the next start was handed over, or a late one was turned down
};

/// Takes one message from the control socket: a go, or a hand-over of the next start (one
/// byte, the exit code, with a spare's control end attached). A hand-over is kept unless the
/// server has ended already: then it is too late to serve this keeper's end.
Control read_control_message() {
    for (;;) {
        char code = 0;
        iovec data{&code, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t got = ::recvmsg(control_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Control::nothing_more;
        if (got <= 0) return Control::closed;
        bool handed_over = false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            int handed;
            ::memcpy(&handed, CMSG_DATA(header), sizeof handed);
            handed_over = true;
            forget_next_start();
            if (server_ended) {
                ::close(handed);
                continue;
            }
            next_start_fd = handed;
            next_start_on_exit_code = static_cast<unsigned char>(code);
        }
        return handed_over ? Control::hand_over : Control::go;
    }
}

/// Takes everything the shell wrote on the control socket while the server runs: hand-overs,
/// and gos that came after the first. False once the socket has nothing more to say.
bool read_control() {
    for (;;) {
        switch (read_control_message()) {
            case Control::nothing_more: return true;
            case Control::closed: return false;
            case Control::go:
            case Control::hand_over: break;
        }
    }
}

/// Reaps every child that has ended. False once the keeper has no child left at all.
bool reap_ended_children() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == server) {
                const bool exited = WIFEXITED(status);
                const int code = exited ? WEXITSTATUS(status) : -1;
                const int how = exited ? code : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                // The next start first: the report wakes the shell, which is slower to act.
                if (exited && next_start_fd >= 0 && code == next_start_on_exit_code) {
                    const char go = 1;
                    ::send(next_start_fd, &go, 1, MSG_NOSIGNAL);
                }
                forget_next_start();
                send(ReportKind::ended, how, exited ? 1 : 0);
                server_ended = true;
            }
            continue;
        }
        if (pid == 0) return true;
        if (errno == EINTR) continue;
        return false;  // ECHILD
    }
}

/// Sends SIGKILL to every child of the keeper. False when the list cannot be read. A child
/// cannot be reaped (and its pid reused) before this returns: only this thread reaps.
bool kill_children() {
    const int fd = ::open(children_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Numbers separated by spaces; one may span two reads.
        for (ssize_t at = 0; at < got; ++at) {
            if (buffer[at] >= '0' && buffer[at] <= '9') {
                pid = pid * 10 + (buffer[at] - '0');
                in_number = true;
            } else if (in_number) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return true;
}

/// Waits until a child may have ended or the relist interval has passed, whichever is first.
void wait_for_a_change(int timeout_ms) {
    pollfd ready{signals_fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) > 0) {
        signalfd_siginfo info;
        while (::read(signals_fd, &info, sizeof info) > 0) {
        }
    }
}

/// Ends everything below the keeper and reaps it.
void end_tree() {
    // Without the list of children, the server's own session is what can still be reached;
    // the shell was told at the start that the tree is not held.
    int rounds_without_list = 0;
    for (;;) {
        if (!kill_children()) {
            if (server > 0) ::kill(-server, SIGKILL);
            if (++rounds_without_list > 50) return;
        }
        if (!reap_ended_children()) return;
        wait_for_a_change(relist_interval_ms);
    }
}

/// The server's process shares the keeper's memory until its exec (as posix_spawn's child
/// does: no copy to make, none to tear down at the exec), which stops the keeper until it has
/// exec'd or failed. That wait is uninterruptible: it only ever lasts one exec, never the wait
/// for a spare's go, which the keeper itself does in an ordinary sleep (await_go).
struct ServerStart {
    pid_t keeper;
    const char* directory;
    bool make_folder;  // make the directory first if it is not there
    char** argv;
    int status;  // the write end of a pipe that closes on exec
};

/// The status pipe says, as ints: the step that failed and its errno; nothing when the exec
/// succeeded (or when the process was killed before it could tell).
struct StartFailure {
    StartStep step;
    int error;
};

/// Makes the folder and the folders above it that are missing, as `mkdir -p` does. Runs in the
/// server's process before its exec: system calls only, nothing allocated. 0, or the errno of
/// the first folder that could not be made.
int make_folders(const char* path) {
    char partial[PATH_MAX];
    const size_t length = ::strlen(path);
    if (length >= sizeof partial) return ENAMETOOLONG;
    ::memcpy(partial, path, length + 1);
    int error = 0;
    for (size_t at = 1; at <= length; ++at) {
        if (partial[at] != '/' && partial[at] != '\0') continue;
        const char kept = partial[at];
        partial[at] = '\0';
        // One that is there already answers EEXIST, whatever else would stand in the way.
        if (::mkdir(partial, 0777) != 0 && errno != EEXIST && error == 0) error = errno;
        partial[at] = kept;
    }
    return error;
}

/// Runs in the server's process: with the default disposition of every signal and an empty
/// signal mask, it takes a session of its own and its working directory and execs.
int become_server(void* argument) {
    const ServerStart& start = *static_cast<const ServerStart*>(argument);
    // The keeper gone before the exec: nothing to start for, and nobody to hold the tree.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != start.keeper) ::_exit(0);
    ::close(report_fd);
    ::close(signals_fd);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);  // fails for those that cannot
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    StartFailure failure{StartStep::program, 0};
    if (::setsid() < 0) failure.error = errno;
    if (failure.error == 0 && start.directory != nullptr) {
        const int made = start.make_folder ? make_folders(start.directory) : 0;
        if (::chdir(start.directory) != 0) {
            failure = {StartStep::working_folder, made != 0 ? made : errno};
        }
    }
    ::prctl(PR_SET_PDEATHSIG, 0);  // not the server's
    if (failure.error == 0) {
        ::execve(start.argv[0], start.argv, environ);
        failure.error = errno;
    }
    retry_write(start.status, &failure, sizeof failure);
    ::_exit(127);
}

/// A spare waits here, in an ordinary interruptible sleep, for its go on the control socket,
/// taking the hand-over of the start after its own that may come first. False when it must
/// leave without starting anything: the shell gave it up (the control socket or the job pipe
/// reports end-of-file) or a signal asked the keeper to end.
bool await_go() {
    pollfd watched[3] = {{control_fd, POLLIN, 0}, {job_fd, POLLIN, 0}, {signals_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (watched[1].revents != 0) return false;
        if (watched[2].revents != 0) {
            signalfd_siginfo info;
            while (::read(signals_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGCHLD) return false;
            }
        }
        if (watched[0].revents != 0) {
            for (;;) {
                const Control message = read_control_message();
                if (message == Control::go) return true;
                if (message == Control::closed) return false;
                if (message == Control::nothing_more) break;
            }
        }
    }
}

/// Starts the server's process and waits until it has become the server: an error of 0 when
/// it has, else the step that failed and its errno.
StartFailure start_server(const char* directory, bool make_folder, char** argv) {
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return {StartStep::program, errno};
    // Its own stack, as it shares the keeper's memory; freed once it has exec'd or left.
    constexpr size_t stack_size = 64 * 1024;
    void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        return {StartStep::program, error};
    }
    ServerStart start{::getpid(), directory, make_folder, argv, status[1]};
    server = ::clone(&become_server, static_cast<char*>(stack) + stack_size,
                     CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int clone_error = errno;
    ::munmap(stack, stack_size);
    ::close(status[1]);
    if (server < 0) {
        ::close(status[0]);
        return {StartStep::program, clone_error};
    }
    StartFailure failure{StartStep::program, 0};
    if (retry_read(status[0], &failure, sizeof failure) != static_cast<ssize_t>(sizeof failure)) {
        failure.error = 0;  // the pipe closed with the exec
    }
    ::close(status[0]);
    if (failure.error != 0) {
        // It is not the server: reaped here, before its number could be anybody's.
        int ignored;
        while (::waitpid(server, &ignored, 0) < 0 && errno == EINTR) {
        }
        server = -1;
    }
    return failure;
}

}  // namespace

int main(int argc, char** argv) {
    const char* directory = nullptr;
    bool make_folder = false;
    bool spare = false;
    int at = 1;
    for (;;) {
        if (at + 1 < argc && ::strcmp(argv[at], chdir_option) == 0) {
            directory = argv[at + 1];
            at += 2;
        } else if (at < argc && ::strcmp(argv[at], make_folder_option) == 0) {
            make_folder = true;
            at += 1;
        } else if (at < argc && ::strcmp(argv[at], on_go_option) == 0) {
            spare = true;
            at += 1;
        } else {
            break;
        }
    }
    if (at + 1 >= argc || ::strcmp(argv[at], end_of_options) != 0) {
        ::fputs(
            "usage: qyn-server-keeper [--chdir DIR [--make-folder]] [--on-go] -- PROGRAM "
            "[ARGUMENT...]\n",
            stderr);
        return 2;
    }
    char** server_argv = argv + at + 1;

    // The server inherits neither the job pipe (it would never report end-of-file while an
    // orphan holds it) nor the report pipe, nor the control socket.
    ::fcntl(job_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(control_fd, F_SETFD, FD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    // SIGCHLD tells of ends below; the others ask the keeper to end its tree, as the shell
    // does by closing the job pipe.
    const int handled_signals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    sigset_t handled;
    ::sigemptyset(&handled);
    for (int signal_number : handled_signals) ::sigaddset(&handled, signal_number);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    signals_fd = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_fd < 0) {  // without it the keeper could not see the server end
        send(ReportKind::start_failed, errno, 0);
        return 0;
    }
    ::snprintf(children_path, sizeof children_path, "/proc/self/task/%d/children",
               static_cast<int>(::getpid()));
    const bool holds_tree =
        ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 && ::access(children_path, R_OK) == 0;

    if (spare && !await_go()) return 0;
    if (const StartFailure failure = start_server(directory, make_folder, server_argv);
        failure.error != 0) {
        send(ReportKind::start_failed, failure.error, static_cast<std::int32_t>(failure.step));
        return 0;
    }
    send(ReportKind::started, static_cast<std::int32_t>(server), holds_tree ? 1 : 0);

    // The keeper keeps its copies of the server's output pipes (its own descriptors 1 and 2,
    // never written): the shell's readers see their end when the keeper leaves, which is once
    // nothing of the tree is left, as before, but not at the very moment a restart's next
    // server loads.

    // A control socket that is not there (a keeper started by hand) leaves the watch at its
    // first report.
    pollfd watched[3] = {{job_fd, POLLIN, 0}, {signals_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            end_tree();
            return 1;
        }
        if (watched[0].revents != 0) {
            end_tree();  // the shell stops the server or is gone
            return 0;
        }
        // A hand-over that came with the server's end is taken before that end is acted on.
        if (watched[2].revents != 0 && !read_control()) watched[2].fd = -1;
        if (watched[1].revents != 0) {
            bool end_requested = false;
            signalfd_siginfo info;
            while (::read(signals_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGCHLD) end_requested = true;
            }
            if (end_requested) {
                end_tree();
                return 0;
            }
            if (!reap_ended_children()) return 0;  // the server and all it left have ended
        }
    }
}
