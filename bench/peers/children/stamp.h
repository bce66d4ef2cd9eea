/* What the benchmark children share: the monotonic clock that the bench and every child read,
 * and writes that survive signals and short counts. */
#ifndef QYN_PEER_STAMP_H
#define QYN_PEER_STAMP_H

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static inline long long monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* 0 on success, -1 once the descriptor refuses (a closed pipe, a full disk). */
static inline int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += written;
        size -= (size_t)written;
    }
    return 0;
}

static inline long env_long(const char* name, long fallback) {
    const char* text = getenv(name);
    if (text == NULL || *text == '\0') return fallback;
    char* end = NULL;
    const long value = strtol(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

#endif
