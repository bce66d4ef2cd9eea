/*
 * Linux side of the helpers the os tests share: it reads process states from /proc, kills
 * processes, and reports or spoils what a child inherits from its parent (session, signal mask and
 * dispositions, an open descriptor). spoil_inherited_state runs in the test process before
 * children start, and start_report runs in the child, so each line of the report is parent state
 * that the start passed on. PrivateSlots points XDG_RUNTIME_DIR at a fresh folder for as long as
 * it lives, so slots of this process and of the children it starts land there.
 * send_to_running_copy talks to a running copy's Unix socket as a later start would.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qyn/base/unique_fd.hpp"

#include "process_support.hpp"

namespace qyn::test {

// The state letter follows the name's closing parenthesis and a space. Searching from the end
// skips a ")" inside the name, so "12 (a) b) S 1" gives 'S'. A missing file, as for a process that
// has gone, reads as not running, and so do Z (zombie) and X (dead).
bool process_running(os::ProcessId id) {
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto after_name = text.rfind(')');
    return after_name != std::string::npos && text.size() > after_name + 2 &&
           text[after_name + 2] != 'Z' && text[after_name + 2] != 'X';
}

void kill_process(os::ProcessId id) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
}

os::ProcessId this_process() {
    return ::getpid();
}

std::optional<os::ProcessId> session_of(os::ProcessId id) {
    // getsid gives -1 when the process cannot be looked up, which becomes no session.
    const pid_t session = ::getsid(static_cast<pid_t>(id));
    if (session < 0) return std::nullopt;
    return session;
}

// Linux keeps an ended child in /proc as a zombie until its parent waits for it.
const bool lists_uncollected_ends = true;

namespace {
constexpr int leaked_descriptor = 50;
constexpr int ignored_signals[] = {SIGINT, SIGPIPE, SIGHUP};
}  // namespace

std::string start_report() {
    std::string report;
    // A fresh start makes the child a session leader, whose session id equals its own pid.
    if (::getsid(0) != ::getpid()) report += "not a session leader\n";
    // sigprocmask with no new set only reads the current mask into this set.
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (::sigismember(&blocked, signal) == 1) {
            report += "blocked " + std::to_string(signal) + "\n";
        }
    }
    // The signals the test ignores (others may have handlers of the child's own runtime, a
    // sanitizer's among them).
    for (int signal : ignored_signals) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL) {
            report += "not default " + std::to_string(signal) + "\n";
        }
    }
    // F_GETFD fails on a closed descriptor, so any success means leaked_descriptor came through
    // from the parent.
    if (::fcntl(leaked_descriptor, F_GETFD) != -1) report += "inherited a descriptor\n";
    return report;
}

// The mask and ignored dispositions survive exec, and dup2 leaves the copy without close-on-exec,
// so a start that does not reset them passes all three on.
void spoil_inherited_state() {
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    ::sigaddset(&blocked, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (int signal : ignored_signals) ::signal(signal, SIG_IGN);
    ::dup2(STDERR_FILENO, leaked_descriptor);  // without close-on-exec, as a library may leave one
}

PrivateSlots::PrivateSlots() {
    // mkdtemp replaces the six X's in place, which is why it is given the string's writable
    // buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "qyn-slots-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;  // made 0700, as a runtime folder is
    // Kept so the destructor can restore the variable rather than unset one the process had.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) previous_ = previous;
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
}

PrivateSlots::~PrivateSlots() {
    if (previous_) {
        ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> send_to_running_copy(const std::string& address,
                                                std::string_view bytes) {
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un socket_address{};
    socket_address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so an address as long as the array is refused;
    // the copy of size + 1 bytes takes that NUL along.
    if (address.size() >= sizeof socket_address.sun_path) return std::nullopt;
    std::memcpy(socket_address.sun_path, address.c_str(), address.size() + 1);
    // peer is checked here, so a failed socket call also gives nothing.
    if (!peer || ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&socket_address),
                           sizeof socket_address) < 0) {
        return std::nullopt;
    }
    // The copy may stop reading part of the way: what it then does is the answer.
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a copy that closed early give an error here instead of SIGPIPE ending
        // the test.
        const ssize_t sent = ::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    ::shutdown(peer.get(), SHUT_WR);
    std::string answer;
    char chunk[4096];
    for (;;) {
        pollfd entry{peer.get(), POLLIN, 0};
        // Each wait allows 10 seconds; a timeout or a poll error gives nothing.
        if (::poll(&entry, 1, 10000) <= 0) return std::nullopt;
        const ssize_t got = read_some(peer.get(), chunk, sizeof chunk);
        if (got < 0) return std::nullopt;
        // Zero bytes is the copy's orderly close: the answer read so far, which may be empty.
        if (got == 0) return answer;
        answer.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace qyn::test
