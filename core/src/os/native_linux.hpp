// What the os room's types hold on Linux: descriptors and pids.
#pragma once

#include <sys/types.h>

#include "qyn/base/unique_fd.hpp"
#include "qyn/os/files.hpp"
#include "qyn/os/pipe.hpp"
#include "qyn/os/process.hpp"

namespace qyn::os {

struct AppendFile::Native {
    UniqueFd fd;  // opened with O_APPEND, for reading too
};

struct InputPipe::Native {
    UniqueFd fd;  // non-blocking: waits go through poll, with the end signal beside it
};

struct EndSignal::Native {
    int fd = -1;  // turns readable (end-of-file) once the signal is given; -1: never
};

struct ChildProcess::Native {
    explicit Native(pid_t id) : pid(id) {}
    pid_t pid;
};

/// The pipe's read end as the shell reads it: made non-blocking, which affects nobody else,
/// since the end is the shell's alone.
InputPipe input_pipe(UniqueFd read_end);

}  // namespace qyn::os
