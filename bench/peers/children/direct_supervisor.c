/* The bare supervisor: starts its child, waits for it, and starts it again at once when it
 * exits with 86; with any other end it exits with the child's code. The child's output goes
 * where the supervisor's goes. Nothing else happens on the way from one child to the next, so
 * its restart latency is what a restart costs on this machine with this child: the child's
 * exit, one wake-up of its parent, one posix_spawn and the child's own start-up. The child
 * runs in a session of its own, as the shell's server does: where the kernel groups processes
 * by session for scheduling (autogroup), both then compete for the processor alike.
 *
 *     qyn-peer-direct PROGRAM [ARGUMENT...] */
#define _GNU_SOURCE /* POSIX_SPAWN_SETSID */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include "stamp.h"

extern char** environ;

enum { restart_exit_code = 86 };

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: qyn-peer-direct PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    for (;;) {
        pid_t child;
        const int error = posix_spawn(&child, argv[1], NULL, &attributes, argv + 1, environ);
        if (error != 0) {
            errno = error;
            perror(argv[1]);
            return 1;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return 1;
        }
        if (!WIFEXITED(status)) return 1;
        if (WEXITSTATUS(status) != restart_exit_code) return WEXITSTATUS(status);
    }
}
