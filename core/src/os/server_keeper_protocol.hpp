// What the shell and the server keeper say to each other. The shell starts the keeper as
//
//     qyn-server-keeper [--chdir DIR [--make-folder]] [--on-go] -- PROGRAM [ARGUMENT...]
//
// with the server's standard input, output and error as descriptors 0, 1 and 2, the read end
// of the shell's job pipe as job_fd, the write end of a report pipe as report_fd and one end of
// a control socket as control_fd, and with the server's environment as its own. It keeps its
// copies of the server's output pipes until it exits, so the shell sees their end once the
// keeper has left, after the whole tree. Nobody ever writes into the job pipe: it reports
// end-of-file once the shell has closed its end (stop) or has ended, however it ended, and the
// keeper then ends everything below it. The keeper writes reports, each in one write.
//
// With --make-folder the server's working folder, and the folders above it, are made first
// when they are not there: a restart that a keeper starts by itself finds the data folder
// even when somebody deleted it while the server before ran, as a start by the shell does.
//
// With --on-go the keeper is a spare, started ahead of the start it serves so that a restart
// does not wait for a program to load: it gets ready, then waits for one byte on control_fd
// (the go) before it starts the server, and leaves without starting anything when the job
// pipe or the control socket reports end-of-file, or a signal to its process group asks it
// to end, first. A go that comes after the first one is ignored. It waits in an ordinary,
// interruptible sleep: a task in uninterruptible sleep counts in the load average and looks
// hung to monitoring, and a spare may wait for the whole life of a server.
//
// The shell may hand a keeper the next start: one byte, an exit code, with the control end of
// a spare attached (SCM_RIGHTS); a go is a byte without one. The keeper decides nothing: the
// shell hands a spare over only while its lifecycle would restart the server at once on that
// code, and the hand-over means "if the server exits with this code, that restart has been
// decided". When the server then exits with that code the keeper sends the spare its go
// itself, before its own report, so that a restart does not wait for the shell to wake up.
// The shell still sends the go it would have sent; the second is ignored. A later hand-over
// replaces an earlier one; one that comes after the server has ended is turned down.
//
// A spare, too, may be handed the start after its own while it waits for its go: for a server
// whose runs end at once, the shell links the spares it holds ready into a chain, each
// starting the next, so that such restarts follow one another from keeper to keeper while the
// shell catches up with its bookkeeping.
//
// A keeper can be lost (killed, as the out-of-memory killer does) or stopped (SIGSTOP, stuck in
// the kernel). The shell is a child subreaper too, so a lost keeper's tree is re-parented to
// the shell, where its numbers stay reserved until the shell reaps them: the shell then ends
// the server's session itself (the pid came with "started"). A keeper that does not leave
// within stop_deadline of being asked to end is killed, and its tree ended the same way.
#pragma once

#include <limits.h>

#include <cstdint>

namespace qyn::os::keeper {

inline constexpr int job_fd = 3;
inline constexpr int report_fd = 4;
inline constexpr int control_fd = 5;

inline constexpr const char* chdir_option = "--chdir";
inline constexpr const char* make_folder_option = "--make-folder";
inline constexpr const char* on_go_option = "--on-go";
inline constexpr const char* end_of_options = "--";

/// Which step of a server's start failed.
enum class StartStep : std::int32_t {
    program = 1,         // starting the program (its exec)
    working_folder = 2,  // entering its working folder
};

enum class ReportKind : std::int32_t {
    /// The server runs: value is its pid; holds_tree tells whether every process the server
    /// starts, however it daemonises, stays below the keeper.
    started = 1,
    /// The server could not be started: value is the errno, flag the StartStep that failed.
    /// The keeper exits afterwards.
    start_failed = 2,
    /// The server has ended: exited tells whether it exited normally; value is then its exit
    /// code, else the signal that ended it. The keeper stays until nothing it holds is left,
    /// then exits.
    ended = 3,
};

struct Report {
    ReportKind kind;
    std::int32_t value;
    std::int32_t flag;  // started: holds_tree; start_failed: StartStep; ended: exited
};

// A write of at most PIPE_BUF bytes is never split, so a report is read whole or not at all.
static_assert(sizeof(Report) <= PIPE_BUF);

}  // namespace qyn::os::keeper
