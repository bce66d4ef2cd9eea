/* Idle server: prints one line ("idle <ns> pid <pid>", CLOCK_MONOTONIC) and sleeps until it is
 * ended, so what a peer spends around it is the peer's own cost. */
#include <stdio.h>

#include "stamp.h"

int main(void) {
    char line[64];
    const int length =
        snprintf(line, sizeof line, "idle %lld pid %ld\n", monotonic_ns(), (long)getpid());
    write_all(STDOUT_FILENO, line, (size_t)length);
    for (;;) pause();
}
