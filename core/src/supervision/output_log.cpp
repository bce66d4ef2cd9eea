#include "qyn/supervision/output_log.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "qyn/base/utc_time.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/os/console.hpp"
#include "qyn/os/files.hpp"
#include "qyn/os/known_folders.hpp"
#include "qyn/os/platform.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

fs::path archive_path(const fs::path& log, std::uint64_t number) {
    fs::path archive = log;
    archive += "." + std::to_string(number);
    return archive;
}

std::uint64_t line_count(std::string_view lines) {
    return static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
}

std::string banner_time(std::int64_t unix_seconds) {
    return format_utc_timestamp(std::max<std::int64_t>(unix_seconds, 0));
}

/// Reads what the pipe holds, waiting for more until the pipe ends or, while it is empty,
/// give_up is signalled (0 then, as at the end). The stream counts as being read from the
/// read attempt on until the pipe is found empty, which is when all it held was delivered.
std::size_t read_or_give_up(os::InputPipe& pipe, std::span<char> buffer,
                            const os::EndSignal* give_up, OutputReaders& readers,
                            OutputReaders::Stream& stream) {
    for (;;) {
        readers.set_reading(stream, true);
        if (const auto got = pipe.read_now(buffer)) return *got;
        readers.set_reading(stream, false);
        if (!pipe.wait(give_up)) return 0;
    }
}

void read_stream(os::InputPipe& pipe, os::ConsoleStream stream, SharedOutputWriter& writer,
                 MilestoneList* milestones, const os::EndSignal* give_up, OutputReaders& readers,
                 OutputReaders::Stream& state) {
    // The lines of one read are logged, read for milestones and echoed together, from one
    // buffer kept across reads: one write to the log and one to the console per read, and no
    // allocation per line. The echo comes last and never waits, so a console nobody reads
    // holds back neither the log, nor the milestones, nor the server.
    std::string batch;
    std::vector<std::pair<std::size_t, std::size_t>> possible_milestones;  // offset, size
    auto collect = [&](std::string_view piece) {
        const std::size_t start = batch.size();
        append_output_line_text(batch, piece);
        if (milestones && may_be_milestone_line(std::string_view(batch).substr(start))) {
            possible_milestones.emplace_back(start, batch.size() - start);
        }
        batch.push_back('\n');
    };
    auto deliver = [&] {
        if (batch.empty()) return;
        {
            std::lock_guard lock(writer.lock);
            writer.writer.write_lines(batch);
        }
        for (const auto& [start, size] : possible_milestones) {
            read_milestone_line(std::string_view(batch).substr(start, size), *milestones);
        }
        os::echo_to_console(stream, batch);
        batch.clear();
        possible_milestones.clear();
    };

    OutputLineSplitter splitter;
    const auto buffer = std::make_unique<char[]>(output_read_buffer);
    for (;;) {
        const std::size_t got = read_or_give_up(pipe, std::span(buffer.get(), output_read_buffer),
                                                give_up, readers, state);
        if (got == 0) break;
        splitter.feed(std::string_view(buffer.get(), got), collect);
        deliver();
    }
    splitter.finish(collect);
    deliver();
    readers.set_ended(state);
}

}  // namespace

Result<fs::path> output_log_path(std::string_view identifier) {
    auto base = os::known_folder(os::KnownFolder::local_data);
    if (!base) return Failure{base.error()};
    return base.value() / identifier / "logs" / "server-output.log";
}

std::string read_output_tail(const fs::path& log, std::size_t max_bytes) {
    const auto tail = os::read_file_tail(log, max_bytes);
    if (!tail) return {};
    std::string text = decode_utf8_lossy(tail.value().bytes);
    if (tail.value().cut) {
        const auto line_feed = text.find('\n');
        if (line_feed != std::string::npos) text.erase(0, line_feed + 1);
    }
    return text;
}

std::string start_banner(std::int64_t unix_seconds, std::string_view program) {
    return "--- spawn " + banner_time(unix_seconds) + " program=" + decode_utf8_lossy(program) +
           " ---";
}

std::string failure_banner(std::int64_t unix_seconds, std::string_view program,
                           std::string_view error) {
    return "--- spawn FAILED " + banner_time(unix_seconds) +
           " program=" + decode_utf8_lossy(program) + " error=" + std::string(error) + " ---";
}

std::optional<std::uint32_t> output_archive_number(std::string_view entry,
                                                   std::string_view log_name) {
    if (entry.size() <= log_name.size() + 1 || !entry.starts_with(log_name) ||
        entry[log_name.size()] != '.') {
        return std::nullopt;
    }
    std::string_view digits = entry.substr(log_name.size() + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

void rotate_output_log(const fs::path& log) {
    const std::string log_name = log.filename().string();
    std::vector<std::uint32_t> numbers;
    std::error_code error;
    for (fs::directory_iterator entry(log.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!is_valid_utf8(name)) continue;  // not UTF-8: not one of ours
        if (auto number = output_archive_number(name, log_name)) numbers.push_back(*number);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
        if (*it >= static_cast<std::uint32_t>(output_log_archives)) {
            fs::remove(archive_path(log, *it), error);
        }
    }
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
        if (*it < static_cast<std::uint32_t>(output_log_archives)) {
            fs::rename(archive_path(log, *it), archive_path(log, *it + 1), error);
        }
    }
    fs::rename(log, archive_path(log, 1), error);
}

std::string end_banner(std::int64_t unix_seconds, std::optional<int> exit_code,
                       std::optional<int> signal, std::string_view next) {
    std::string how = "code=unknown";
    if (exit_code) {
        how = "code=" + std::to_string(*exit_code);
    } else if (signal) {
        const auto name = os::signal_name(*signal);
        how = name ? "signal=SIG" + *name : "signal=" + std::to_string(*signal);
    }
    return "--- exit " + banner_time(unix_seconds) + " " + how + " next=" + std::string(next) +
           " ---";
}

std::string log_resumed_banner(std::int64_t unix_seconds, std::uint64_t lost_lines) {
    return "--- log resumed " + banner_time(unix_seconds) + ": " + std::to_string(lost_lines) +
           (lost_lines == 1 ? " line" : " lines") + " lost while it could not be written ---";
}

OutputLogWriter OutputLogWriter::open(fs::path log, const OutputLogPolicy& policy) {
    OutputLogWriter writer;
    writer.path_ = std::move(log);
    writer.policy_ = policy;
    writer.last_open_try_ = Clock::now();
    std::error_code error;
    fs::create_directories(writer.path_.parent_path(), error);
    if (error) return writer;

    if (const auto size = fs::file_size(writer.path_, error); !error && size >= policy.limit) {
        rotate_output_log(writer.path_);
    }
    auto file = os::AppendFile::open(writer.path_);
    if (!file) return writer;
    const std::uint64_t length = file.value().length();
    if (length >= policy.limit) return writer;  // rotation failed: logging off
    // A writer that failed halfway through a line (a full disk) left it without its line
    // feed; the next line must not be glued onto it.
    writer.starts_inside_line_ = file.value().last_byte().value_or('\n') != '\n';
    writer.file_ = std::move(file).value();
    writer.written_ = length;
    return writer;
}

void OutputLogWriter::write_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    write_lines(line);
}

void OutputLogWriter::write_lines(std::string_view lines) {
    if (file_ || reopen_when_due()) {
        append_lines(lines);
    } else {
        lost_lines_ += line_count(lines);
    }
}

bool OutputLogWriter::reopen_when_due() {
    // A writer made without a log has nothing to go back to.
    if (path_.empty() || Clock::now() - last_open_try_ < policy_.retry_interval) return false;
    reopen();
    if (!file_ || lost_lines_ == 0) return static_cast<bool>(file_);

    // The gap is told where it is, on a line of its own, before the lines that follow it.
    const std::uint64_t lost = std::exchange(lost_lines_, 0);
    append_lines(log_resumed_banner(current_unix_seconds(), lost) + '\n');
    if (!file_) lost_lines_ = lost;  // the banner did not make it either: still to be told
    return static_cast<bool>(file_);
}

void OutputLogWriter::reopen() {
    const std::uint64_t lost = lost_lines_;
    file_ = os::AppendFile();
    *this = open(std::move(path_), policy_);
    lost_lines_ = lost;
}

void OutputLogWriter::append_lines(std::string_view lines) {
    // Whole lines with their line feeds go out together, so lines of other writers never land
    // inside one. The line during which the count reaches the limit is the file's last: the
    // batch is cut after it and the file is rotated.
    while (file_ && !lines.empty()) {
        if (starts_inside_line_) {
            if (file_.append("\n") != 1) {
                lose_file();
                break;
            }
            starts_inside_line_ = false;
            ++written_;
        }
        const std::uint64_t room = written_ < policy_.limit ? policy_.limit - written_ : 1;
        std::size_t take = lines.size();
        if (take >= room) {
            const std::size_t last_line_feed = lines.find('\n', static_cast<std::size_t>(room - 1));
            if (last_line_feed != std::string_view::npos) take = last_line_feed + 1;
        }
        // A full disk takes what fits: the whole lines in that are logged, the cut one is lost.
        const std::size_t taken = file_.append(lines.substr(0, take));
        written_ += taken;
        lines.remove_prefix(taken);
        if (taken < take) {
            lose_file();
            break;
        }
        if (written_ >= policy_.limit) reopen();
    }
    lost_lines_ += line_count(lines);
}

void OutputLogWriter::lose_file() {
    file_ = os::AppendFile();
    last_open_try_ = Clock::now();
}

void append_output_line(const fs::path& log, std::string_view text, const OutputLogPolicy& policy) {
    OutputLogWriter::open(log, policy).write_line(text);
}

std::string output_line_text(std::string_view piece) {
    std::string text;
    append_output_line_text(text, piece);
    return text;
}

void append_output_line_text(std::string& text, std::string_view piece) {
    if (piece.ends_with('\n')) piece.remove_suffix(1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    append_utf8_lossy(text, piece);
}

void OutputReaders::set_reading(Stream& stream, bool reading) {
    {
        std::lock_guard lock(lock_);
        stream.reading = reading;
    }
    if (!reading) changed_.notify_all();
}

void OutputReaders::set_ended(Stream& stream) {
    {
        std::lock_guard lock(lock_);
        stream.reading = false;
        stream.ended = true;
    }
    changed_.notify_all();
}

bool OutputReaders::drained(const Stream& stream) const {
    if (stream.ended) return true;
    // The reader looked at an empty pipe last: only what came since is left to deliver. The
    // pipe stays open while the stream has not ended, and that is read under the lock.
    return !stream.reading && stream.pipe->pending() == 0;
}

void OutputReaders::wait_until_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    // Woken when a reader finds its pipe empty or ends; what arrived meanwhile shows in the
    // pipe's count, and the reader that takes it wakes this wait again.
    changed_.wait_for(lock, limit, [&] { return drained(output) && drained(error); });
}

std::shared_ptr<OutputReaders> start_output_readers(Workers& workers, os::InputPipe stdout_pipe,
                                                    os::InputPipe stderr_pipe,
                                                    std::shared_ptr<SharedOutputWriter> writer,
                                                    std::shared_ptr<MilestoneList> milestones,
                                                    const os::EndSignal* give_up) {
    auto output = std::make_shared<os::InputPipe>(std::move(stdout_pipe));
    auto error = std::make_shared<os::InputPipe>(std::move(stderr_pipe));
    auto readers = std::make_shared<OutputReaders>();
    readers->output.pipe = output.get();
    readers->error.pipe = error.get();
    // Without a thread, the pipe closes with the work that was not started, so the child gets
    // EPIPE on its next write instead of blocking forever on a pipe nobody drains; the stream
    // then counts as ended (and its pipe is not looked at again).
    if (!workers.start([pipe = std::move(output), writer, milestones = std::move(milestones),
                        give_up, readers] {
            read_stream(*pipe, os::ConsoleStream::output, *writer, milestones.get(), give_up,
                        *readers, readers->output);
        })) {
        readers->set_ended(readers->output);
    }
    if (!workers.start([pipe = std::move(error), writer = std::move(writer), give_up, readers] {
            read_stream(*pipe, os::ConsoleStream::error, *writer, nullptr, give_up, *readers,
                        readers->error);
        })) {
        readers->set_ended(readers->error);
    }
    return readers;
}

}  // namespace qyn
