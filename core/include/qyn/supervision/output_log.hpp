// The file that keeps everything the shop server printed, and the shell's notes about it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/base/result.hpp"
#include "qyn/base/workers.hpp"
#include "qyn/os/files.hpp"
#include "qyn/os/pipe.hpp"
#include "qyn/supervision/milestones.hpp"

namespace qyn {

/// A log that reaches this length is moved aside to ".1" (and older ones to ".2" to ".5").
inline constexpr std::uint64_t output_log_limit = 5242880;
inline constexpr int output_log_archives = 5;
/// The longest piece of one output line held in memory; longer lines arrive in pieces.
inline constexpr std::size_t output_line_ceiling = 1048576;
/// One read from a child's pipe: as much as a pipe holds by default.
inline constexpr std::size_t output_read_buffer = 65536;
/// The tail the start page's fallback panel shows.
inline constexpr std::size_t page_tail_bytes = 2048;

inline constexpr std::string_view job_unavailable_note =
    "--- job object unavailable; relying on taskkill only ---";
inline constexpr std::string_view job_assign_failed_note =
    "--- job-object assign failed; relying on taskkill only ---";

/// <local data>/<identifier>/logs/server-output.log, or the known-folder failure.
Result<std::filesystem::path> output_log_path(std::string_view identifier);

/// The last at most max_bytes of the log as UTF-8 (invalid sequences replaced), starting at
/// a whole line when the log is longer; "" when it is missing or unreadable.
std::string read_output_tail(const std::filesystem::path& log, std::size_t max_bytes);

/// "--- spawn {time} program={program} ---"
std::string start_banner(std::int64_t unix_seconds, std::string_view program);
/// "--- spawn FAILED {time} program={program} error={error} ---"
std::string failure_banner(std::int64_t unix_seconds, std::string_view program,
                           std::string_view error);

/// The archive number of a folder entry named after the log: the log's name, ".", then a
/// 32-bit decimal with at most one leading "+" ("log.3", "log.+3" and "log.03" all name 3).
std::optional<std::uint32_t> output_archive_number(std::string_view entry,
                                                   std::string_view log_name);

/// Moves the log to ".1", shifting ".1" to ".4" up by one and deleting ".5" and any higher
/// number; every step that fails is skipped.
void rotate_output_log(const std::filesystem::path& log);

/// A writer without its file tries to open it again at most this often.
inline constexpr std::chrono::seconds output_log_retry_interval{1};

/// The figures a writer works with. The shell runs on the defaults; smaller ones spare a test
/// that does not check the figures themselves a real 5 MiB file or a second-long wait.
struct OutputLogPolicy {
    /// A log that reaches this length is moved aside.
    std::uint64_t limit = output_log_limit;
    /// A writer without its file tries to open it again at most this often.
    std::chrono::milliseconds retry_interval = output_log_retry_interval;

    bool operator==(const OutputLogPolicy&) const = default;
};

/// "--- exit {time} code={code} next={next} ---", or signal={name} (SIGKILL) in place of the
/// code, or code=unknown when neither is known; next is what the supervisor does now.
std::string end_banner(std::int64_t unix_seconds, std::optional<int> exit_code,
                       std::optional<int> signal, std::string_view next);

/// "--- log resumed {time}: {n} lines lost while it could not be written ---"
std::string log_resumed_banner(std::int64_t unix_seconds, std::uint64_t lost_lines);

/// Appends lines to the log, rotating it when it reaches the limit. A writer whose file could
/// not be opened, was still too long after rotation or failed a write (a full disk) drops its
/// lines, counting them: the log never stops the server. On a later batch, at most once per
/// retry interval, it opens the file again; once that works, the log resumes with the banner
/// that says how many lines it lost.
class OutputLogWriter {
   public:
    /// A writer that drops every line.
    OutputLogWriter() = default;
    static OutputLogWriter open(std::filesystem::path log, const OutputLogPolicy& policy = {});

    void write_line(std::string_view text);
    /// Appends whole lines, each with its line feed, in as few writes as rotation allows.
    void write_lines(std::string_view lines);
    bool has_file() const { return static_cast<bool>(file_); }
    std::uint64_t written() const { return written_; }
    /// Lines dropped since the file was last lost, not yet told in the log.
    std::uint64_t lost_lines() const { return lost_lines_; }

   private:
    using Clock = std::chrono::steady_clock;

    /// Opens the file again when the last try is long enough ago; true when it is open.
    bool reopen_when_due();
    /// Closes the file and opens it again, which rotates it when it has reached the limit.
    void reopen();
    /// Appends through the open file; the lines that do not make it count as lost.
    void append_lines(std::string_view lines);
    /// Drops the file after a failed write; the next try waits for the retry interval.
    void lose_file();

    os::AppendFile file_;
    std::filesystem::path path_;
    OutputLogPolicy policy_;
    std::uint64_t written_ = 0;
    bool starts_inside_line_ = false;  // the file ends with a cut line
    std::uint64_t lost_lines_ = 0;
    Clock::time_point last_open_try_{};
};

/// Opens a writer, writes one line and closes it: the banners and notes of the supervisor.
void append_output_line(const std::filesystem::path& log, std::string_view text,
                        const OutputLogPolicy& policy = {});

/// The writer a child's two readers share; the lock keeps one line's append and rotation whole.
struct SharedOutputWriter {
    std::mutex lock;
    OutputLogWriter writer;
};

/// Cuts a byte stream into lines of at most output_line_ceiling bytes, each with its line
/// feed when it had one. A line that arrived whole in one feed is handed on where it lies;
/// only a line that spans feeds is gathered.
class OutputLineSplitter {
   public:
    template <class Deliver>
    void feed(std::string_view bytes, Deliver&& deliver) {
        while (!bytes.empty()) {
            const std::size_t room = output_line_ceiling - pending_.size();
            const std::size_t line_feed = bytes.substr(0, room).find('\n');
            const std::size_t take =
                line_feed == std::string_view::npos ? std::min(room, bytes.size()) : line_feed + 1;
            const bool complete = line_feed != std::string_view::npos || take == room;
            if (complete && pending_.empty()) {
                deliver(bytes.substr(0, take));
            } else {
                pending_.append(bytes.substr(0, take));
                if (complete) {
                    deliver(std::string_view(pending_));
                    pending_.clear();
                }
            }
            bytes.remove_prefix(take);
        }
    }

    /// Delivers the last line when the stream ended without a line feed.
    template <class Deliver>
    void finish(Deliver&& deliver) {
        if (!pending_.empty()) deliver(std::string_view(pending_));
        pending_.clear();
    }

   private:
    std::string pending_;
};

/// A piece as the log records it: one trailing line feed, then one trailing carriage return
/// removed, and decoded as UTF-8 with replacement characters.
std::string output_line_text(std::string_view piece);
/// output_line_text(piece) appended to text.
void append_output_line_text(std::string& text, std::string_view piece);

/// Where a child's two readers stand, for a caller that must know they have caught up: the
/// supervisor writes nothing after a server's end before that server's last lines.
class OutputReaders {
   public:
    /// Waits until the readers have delivered (logged, read for milestones, echoed) everything
    /// their pipes held when this was called, or have ended; at most the limit, since another
    /// process of the tree may keep writing.
    void wait_until_drained(std::chrono::milliseconds limit);

    /// For the readers: one stream, read or not read right now.
    struct Stream {
        const os::InputPipe* pipe = nullptr;  // looked at only while the stream has not ended
        bool reading = false;                 // from a read attempt until the pipe was found empty
        bool ended = false;
    };
    void set_reading(Stream& stream, bool reading);
    void set_ended(Stream& stream);
    Stream output;
    Stream error;

   private:
    bool drained(const Stream& stream) const;

    std::mutex lock_;
    std::condition_variable changed_;
};

/// Starts the two reader threads of a child in the worker set. Each writes its lines to the
/// shared writer and echoes them to the shell's own standard output or error without waiting
/// for it; the standard output reader also hands them to the milestone reader. Each ends when
/// its pipe reports end-of-file, or, once give_up is signalled, as soon as its pipe holds
/// nothing more (a process outside the job's reach may keep the pipe open for ever). The
/// writer closes when both have ended.
std::shared_ptr<OutputReaders> start_output_readers(Workers& workers, os::InputPipe stdout_pipe,
                                                    os::InputPipe stderr_pipe,
                                                    std::shared_ptr<SharedOutputWriter> writer,
                                                    std::shared_ptr<MilestoneList> milestones,
                                                    const os::EndSignal* give_up = nullptr);

}  // namespace qyn
