/* Output-throughput child: writes QYN_PEER_LINES numbered lines of QYN_PEER_LINE_BYTES bytes
 * each (the line feed included) to standard output as fast as it can, then exits 0. Line n is
 * n as ten decimal digits, a space, then 'x' up to the line feed, so a reader can tell a lost,
 * repeated, reordered or torn line from the line itself.
 *
 * QYN_PEER_STAMPS names a file that gets "start <ns>" as the child begins and "done <ns>" once
 * its last write has returned (CLOCK_MONOTONIC): the bench times from the first and waits for
 * the second before it looks for the last line. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "stamp.h"

enum { digits = 10, block_bytes = 64 * 1024 };

static void stamp(int fd, const char* what, long long when, int error) {
    if (fd < 0) return;
    char line[96];
    const int length = snprintf(line, sizeof line, "%s %lld error %d\n", what, when, error);
    write_all(fd, line, (size_t)length);
}

/* Writes value as exactly `digits` decimal digits. */
static void put_number(char* at, long value) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = (char)('0' + value % 10);
        value /= 10;
    }
}

int main(void) {
    const long long started = monotonic_ns();
    const char* stamps_path = getenv("QYN_PEER_STAMPS");
    const int stamps =
        stamps_path ? open(stamps_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    stamp(stamps, "start", started, 0);

    const long lines = env_long("QYN_PEER_LINES", 1000);
    const long line_bytes = env_long("QYN_PEER_LINE_BYTES", 100);
    if (lines < 0 || line_bytes < digits + 2 || line_bytes > block_bytes) {
        fprintf(stderr, "writer child: lines must be >= 0 and line bytes %d to %d\n", digits + 2,
                block_bytes);
        return 2;
    }
    const long per_block = block_bytes / line_bytes;
    static char block[block_bytes];
    for (long i = 0; i < per_block; ++i) {
        char* line = block + i * line_bytes;
        memset(line, 'x', (size_t)line_bytes - 1);
        line[digits] = ' ';
        line[line_bytes - 1] = '\n';
    }

    int error = 0;
    for (long first = 0; first < lines && error == 0; first += per_block) {
        const long count = lines - first < per_block ? lines - first : per_block;
        for (long i = 0; i < count; ++i) put_number(block + i * line_bytes, first + i);
        if (write_all(STDOUT_FILENO, block, (size_t)(count * line_bytes)) != 0) error = errno;
    }
    stamp(stamps, "done", monotonic_ns(), error);
    return error == 0 ? 0 : 1;
}
