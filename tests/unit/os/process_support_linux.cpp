#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "process_support.hpp"

namespace qyn::test {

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
    const pid_t session = ::getsid(static_cast<pid_t>(id));
    if (session < 0) return std::nullopt;
    return session;
}

const bool lists_uncollected_ends = true;

namespace {
constexpr int leaked_descriptor = 50;
constexpr int ignored_signals[] = {SIGINT, SIGPIPE, SIGHUP};
}  // namespace

std::string start_report() {
    std::string report;
    if (::getsid(0) != ::getpid()) report += "not a session leader\n";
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
    if (::fcntl(leaked_descriptor, F_GETFD) != -1) report += "inherited a descriptor\n";
    return report;
}

void spoil_inherited_state() {
    sigset_t blocked;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    ::sigaddset(&blocked, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (int signal : ignored_signals) ::signal(signal, SIG_IGN);
    ::dup2(STDERR_FILENO, leaked_descriptor);  // without close-on-exec, as a library may leave one
}

}  // namespace qyn::test
