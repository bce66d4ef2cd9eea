/* Restart-latency child. Its first line is
 *     start <ns> after-exit <ns> run <n>
 * with its own start time and the exit time of the child before it (-1 for the first), both on
 * CLOCK_MONOTONIC, so every restart is measured from one line, the one a peer is least likely
 * to lose; the milestone "listen" "ok" follows in the same write. After QYN_PEER_PAUSE_MS it prints "exit <ns> code <c>" and exits with 86, the restart
 * code, or with 0 once QYN_PEER_RESTARTS restarts have happened (never when it is unset), which
 * stops a peer that honours exit code 0.
 *
 * QYN_PEER_STATE names the file that carries the run count and the exit time from one child
 * to the next; without it every child is the first. Arguments are ignored: a peer may pass the
 * command line it would pass to the real server. */
#include <fcntl.h>
#include <stdio.h>

#include "stamp.h"

enum { restart_exit_code = 86 };

int main(void) {
    const long long started = monotonic_ns();
    const char* state_path = getenv("QYN_PEER_STATE");
    long runs = 0;
    long long previous_exit = -1;
    int state = -1;
    if (state_path != NULL) {
        state = open(state_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        char text[64] = {0};
        if (state >= 0 && read(state, text, sizeof text - 1) > 0)
            sscanf(text, "%ld %lld", &runs, &previous_exit);
    }
    char line[192];
    /* Then the milestone of a server that listens, as the shop server's: the shell restarts at
     * once only a server that got that far, after five in a row that did not. */
    int length = snprintf(line, sizeof line,
                          "start %lld after-exit %lld run %ld\n"
                          "{\"qyn\":\"boot\",\"step\":\"listen\",\"state\":\"ok\"}\n",
                          started, previous_exit, runs);
    write_all(STDOUT_FILENO, line, (size_t)length);

    const long pause_ms = env_long("QYN_PEER_PAUSE_MS", 50);
    const struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);

    ++runs;
    const long restarts = env_long("QYN_PEER_RESTARTS", -1);
    const int code = restarts >= 0 && runs > restarts ? 0 : restart_exit_code;
    /* The time is taken last: what follows is one pwrite and one write. */
    const long long exiting = monotonic_ns();
    if (state >= 0) {
        /* Fixed width, so the record always overwrites the last one whole. */
        length = snprintf(line, sizeof line, "%20ld %20lld\n", runs, exiting);
        if (pwrite(state, line, (size_t)length, 0) != length) {
            /* The next child then reports no exit time; the bench counts such restarts. */
        }
    }
    length = snprintf(line, sizeof line, "exit %lld code %d\n", exiting, code);
    write_all(STDOUT_FILENO, line, (size_t)length);
    _exit(code);
}
