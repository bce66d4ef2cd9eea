/*
 * Checks the supervisor's output log from end to end: the banner formats, rotation into numbered
 * archives, the writer's byte count and its move to a fresh file at the limit, recovery after a
 * full disk with a count of lost lines, reading the tail, splitting lines, and the two pipe
 * readers that feed one shared writer. Most tests work in a fresh folder, drive an OutputLogWriter
 * and compare the files with read_file. A full disk is staged with RLIMIT_FSIZE, either on this
 * process through FileSizeLimit or on a child shell through prlimit. Readers joins its reader
 * threads before it reads the log, so the file is complete when checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ostream>
#include <regex>

#include <filesystem>
#include <string>

#include "qyn/base/unique_fd.hpp"
#include "qyn/base/workers.hpp"
#include "qyn/os/process.hpp"
#include "qyn/supervision/output_log.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;
using test::fresh_folder;
using test::read_file;
using test::write_file;

TEST(Banners, HaveTheExactFormats) {
    // 2025-03-07 09:05:01 UTC
    constexpr std::int64_t moment = 1741338301;
    EXPECT_EQ(start_banner(moment, "/opt/qyn/node"),
              "--- spawn 2025-03-07 09:05:01 UTC program=/opt/qyn/node ---");
    EXPECT_EQ(failure_banner(moment, "/opt/qyn/node", "No such file or directory (os error 2)"),
              "--- spawn FAILED 2025-03-07 09:05:01 UTC program=/opt/qyn/node "
              "error=No such file or directory (os error 2) ---");
    // A negative moment prints as the zero moment, and a byte in the program path that is not
    // valid UTF-8 comes out as the replacement character.
    EXPECT_EQ(start_banner(-5, "a\xFF"),
              "--- spawn 1970-01-01 00:00:00 UTC program=a\xEF\xBF\xBD ---");
}

/// A log that rotates at a few KiB and a lost file tried again after a moment, for the tests
/// whose point is not the real figures.
constexpr OutputLogPolicy small_log{4096, std::chrono::milliseconds(50)};

// Each test gets its own fresh folder, so archives left by one test never reach another.
class OutputLogFiles : public ::testing::Test {
   protected:
    fs::path folder = fresh_folder("log");
    fs::path log = folder / "server-output.log";

    // Appends ".N" to the whole name; replace_extension would swap ".log" for the number instead.
    fs::path archive(int number) const {
        return fs::path(log.string() + "." + std::to_string(number));
    }
};

// Uses the default policy, so the check happens at the real limit: a file already at the limit is
// rotated when opened, before the first write.
TEST_F(OutputLogFiles, RotatesAFileThatReachedTheLimitExactly) {
    // At the real limit, that of every writer the supervisor opens.
    write_file(log, std::string(output_log_limit, 'x'));
    auto writer = OutputLogWriter::open(log);
    writer.write_line("fresh");
    EXPECT_EQ(read_file(log), "fresh\n");
    EXPECT_EQ(fs::file_size(archive(1)), output_log_limit);
}

// written() starts from the size already on disk, so the count carries on from the existing file.
TEST_F(OutputLogFiles, KeepsAFileOneByteBelowTheLimit) {
    write_file(log, std::string(small_log.limit - 1, 'x'));
    auto writer = OutputLogWriter::open(log, small_log);
    EXPECT_TRUE(writer.has_file());
    EXPECT_EQ(writer.written(), small_log.limit - 1);
    EXPECT_FALSE(fs::exists(archive(1)));
}

// Five archives are kept: old5 is dropped instead of becoming .6, numbers beyond are deleted, and
// names whose suffix is not a number that fits in 32 bits are left alone.
TEST_F(OutputLogFiles, RotationShiftsArchivesAndDeletesStrayNumbers) {
    write_file(log, "current");
    for (int number = 1; number <= 5; ++number)
        write_file(archive(number), "old" + std::to_string(number));
    write_file(archive(7), "stray");
    write_file(archive(0), "zero");
    write_file(fs::path(log.string() + ".x1"), "not an archive");
    write_file(fs::path(log.string() + ".99999999999"), "above 32 bits");

    rotate_output_log(log);

    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(read_file(archive(1)), "current");
    EXPECT_EQ(read_file(archive(2)), "old1");
    EXPECT_EQ(read_file(archive(5)), "old4");
    EXPECT_FALSE(fs::exists(archive(6)));
    EXPECT_FALSE(fs::exists(archive(7)));
    EXPECT_FALSE(fs::exists(archive(0))) << "a stray 0 moves up to 1 before the current file";
    EXPECT_TRUE(fs::exists(fs::path(log.string() + ".x1")));
    EXPECT_TRUE(fs::exists(fs::path(log.string() + ".99999999999")));
}

// The file starts at limit-11 bytes of x plus a line feed, so limit-10 bytes; the 9 bytes of
// "12345678\n" bring it to limit-1, and the bare "\n" reaches the limit exactly.
TEST_F(OutputLogFiles, WriterReopensWhenItsCountReachesTheLimit) {
    write_file(log, std::string(small_log.limit - 11, 'x') + "\n");
    auto writer = OutputLogWriter::open(log, small_log);
    writer.write_line("12345678");  // 9 bytes: one short of the limit
    EXPECT_FALSE(fs::exists(archive(1)));
    writer.write_line("");  // the limit: the writer moves to a new file
    EXPECT_EQ(fs::file_size(archive(1)), small_log.limit);
    writer.write_line("next");
    EXPECT_EQ(read_file(log), "next\n");
    EXPECT_EQ(writer.written(), 5u);
    // 5 + (limit-6) + 1 = limit, so the writer rotates again: the first archive shifts to .2, the
    // new one becomes .1, both at the limit, and the count restarts at 0.
    writer.write_line(std::string(small_log.limit - 6, 'y'));  // the new file's limit, too
    EXPECT_EQ(read_file(archive(2)).size(), small_log.limit);
    EXPECT_EQ(fs::file_size(archive(1)), small_log.limit);
    EXPECT_EQ(writer.written(), 0u);
}

// The rotation happens in the middle of the batch, right after the empty line, so "next\nlast\n"
// (10 bytes) opens the new file.
TEST_F(OutputLogFiles, ABatchIsCutAfterTheLineThatReachesTheLimit) {
    // The same lines as above, as one read of a child's output brings them.
    write_file(log, std::string(small_log.limit - 11, 'x') + "\n");
    auto writer = OutputLogWriter::open(log, small_log);
    writer.write_lines("12345678\n\nnext\nlast\n");
    EXPECT_EQ(fs::file_size(archive(1)), small_log.limit);
    EXPECT_EQ(read_file(log), "next\nlast\n");
    EXPECT_EQ(writer.written(), 10u);
}

/// Lets the file grow only so far: a write beyond the limit is cut short, the next one fails
/// with EFBIG (SIGXFSZ ignored), as on a disk that has filled up.
class FileSizeLimit {
   public:
    // Only the soft limit is lowered, so the destructor can raise it back without privilege; with
    // SIGXFSZ ignored, a write past the limit fails with EFBIG and the process is not killed.
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    // Restores the limit and the handler, so later tests write with no cap.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, saved_handler_);
    }

   private:
    rlimit saved_{};
    sighandler_t saved_handler_;
};

TEST_F(OutputLogFiles, AfterACutLineWritersStartOnAFreshLineAndTheFailedOneTellsItsLoss) {
    auto reader_writer = OutputLogWriter::open(log, small_log);
    reader_writer.write_line("whole");
    {
        // "whole\n" is 6 bytes, so 9 bytes of room are left: exactly "this line". The rest of the
        // first line and the whole second line fail.
        const FileSizeLimit full_disk(fs::file_size(log) + 9);
        reader_writer.write_lines("this line does not fit\nnor this one\n");
    }
    EXPECT_FALSE(reader_writer.has_file()) << "a failed write drops the file";
    // The cut line counts as lost along with the line that never got in.
    EXPECT_EQ(reader_writer.lost_lines(), 2u);
    ASSERT_EQ(read_file(log), "whole\nthis line") << "cut short";

    // The log ends with no line feed, so the banner has to start a new line for the expected text
    // to hold.
    append_output_line(log, "--- spawn banner ---");
    auto next = OutputLogWriter::open(log);
    next.write_line("next");
    EXPECT_EQ(read_file(log), "whole\nthis line\n--- spawn banner ---\nnext\n");
    // A new writer counts the whole existing file, banner and the other writer's lines included.
    EXPECT_EQ(next.written(), fs::file_size(log));

    // The failed writer tries its file again a while later; until then its lines are lost.
    int attempts = 0;
    // Each call made before the file is open again drops "again" and counts it; only the last call
    // writes, so the banner reports the first two lines plus attempts-1 more.
    ASSERT_TRUE(test::eventually([&] {
        ++attempts;
        reader_writer.write_line("again");
        return reader_writer.has_file();
    }));
    const std::string lost = std::to_string(2 + attempts - 1);
    EXPECT_THAT(
        test::lines_of(read_file(log)),
        ::testing::ElementsAre("whole", "this line", "--- spawn banner ---", "next",
                               ::testing::MatchesRegex("--- log resumed [0-9: -]+ UTC: " + lost +
                                                       " lines lost while it could not "
                                                       "be written ---"),
                               "again"));
    // The count resets once the resume banner has been written.
    EXPECT_EQ(reader_writer.lost_lines(), 0u);
}

// A regular file sits where a folder of the path should be, so the writer can't make the folders
// and opens with no file.
TEST_F(OutputLogFiles, WriterWithoutAFolderDropsLines) {
    write_file(folder / "blocker", "a file where a folder should be");
    auto writer = OutputLogWriter::open(folder / "blocker" / "logs" / "server-output.log");
    EXPECT_FALSE(writer.has_file());
    writer.write_line("dropped");  // no crash, nothing written
}

/// A process's file-size limit, set from outside as prlimit(1) does.
void limit_file_size(pid_t pid, rlim_t bytes) {
    // Reads the current limits first so that only the soft limit changes and the hard limit stays
    // as it is.
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = bytes;
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

/// The numbers of the lines "line<number>", in the order of the log.
std::vector<int> numbered_lines(const std::vector<std::string>& lines) {
    std::vector<int> numbers;
    // Exactly five digits, matched against the whole line, as printf '%05d' writes them; banners
    // and cut lines are not counted.
    const std::regex numbered("line([0-9]{5})");
    for (const auto& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, numbered)) numbers.push_back(std::stoi(match.str(1)));
    }
    return numbers;
}

// True when no neighbouring pair steps by anything but +1; empty or one-element lists count as
// consecutive.
bool consecutive(const std::vector<int>& numbers) {
    return std::adjacent_find(numbers.begin(), numbers.end(),
                              [](int a, int b) { return b != a + 1; }) == numbers.end();
}

TEST(FullDisk, TheLogResumesOnceTheDiskIsFreedAndTellsHowManyLinesItLost) {
    // The stand-in shell logs a server that prints a numbered line every few milliseconds. Its
    // file-size limit drops to the log's length (the disk fills up) and is lifted again (space
    // is freed). The shell echoes each line after logging it, so the echo tells when lines
    // have met the full disk.
    int console_ends[2];
    // Non-blocking, so last_echoed can drain the pipe and return instead of waiting for more
    // output.
    ASSERT_EQ(::pipe2(console_ends, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd console(console_ends[0]);
    const std::string identifier = test::unique_identifier();
    const fs::path log = test::log_of(identifier);
    test::PlayedShell shell(
        identifier, "i=0; while :; do printf 'line%05d\\n' $i; i=$((i+1)); sleep 0.01; done",
        console_ends[1]);
    ::close(console_ends[1]);
    std::string echoed;
    // Gathers everything echoed so far and returns the last line number, or -1 before any numbered
    // line.
    auto last_echoed = [&] {
        char chunk[65536];
        // Reads until read_some returns no more bytes.
        for (ssize_t got; (got = read_some(console.get(), chunk, sizeof chunk)) > 0;) {
            echoed.append(chunk, static_cast<std::size_t>(got));
        }
        const auto numbers = numbered_lines(test::lines_of(echoed));
        return numbers.empty() ? -1 : numbers.back();
    };

    // Waits until a few lines have been logged, so the file is not empty when its size becomes the
    // cap.
    ASSERT_TRUE(test::eventually([&] { return last_echoed() >= 5; }));
    // Caps the shell at the log's current length, so its next append fails, as on a full disk.
    limit_file_size(shell.pid(), fs::file_size(log));
    const auto logged_while_there_was_room = numbered_lines(test::lines_of(read_file(log)));
    ASSERT_FALSE(logged_while_there_was_room.empty());
    const int last_logged = logged_while_there_was_room.back();
    ASSERT_TRUE(test::eventually([&] { return last_echoed() >= last_logged + 20; }));

    limit_file_size(shell.pid(), RLIM_INFINITY);
    const std::regex banner(
        "--- log resumed [0-9: -]+ UTC: ([0-9]+) lines lost while it could not be written ---");
    std::vector<std::string> lines;
    std::vector<std::string>::iterator resumed;
    // Waits for the resume banner and at least five numbered lines after it, proving that logging
    // really resumed.
    ASSERT_TRUE(test::eventually([&] {
        lines = test::lines_of(read_file(log));
        resumed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return std::regex_match(line, banner);
        });
        return resumed != lines.end() && numbered_lines({resumed, lines.end()}).size() >= 5;
    })) << read_file(log);
    shell.kill();

    // Every line the server printed is in the log or counted in the banner, in order.
    const auto before = numbered_lines({lines.begin(), resumed});
    const auto after = numbered_lines({resumed + 1, lines.end()});
    EXPECT_EQ(before.front(), 0);
    EXPECT_TRUE(consecutive(before));
    EXPECT_TRUE(consecutive(after));
    std::smatch lost;
    ASSERT_TRUE(std::regex_match(*resumed, lost, banner));
    EXPECT_GE(std::stoi(lost.str(1)), 20);
    // No line is missing or counted twice: for example, last logged 40 and 25 lost means the first
    // line after the banner is 66.
    EXPECT_EQ(before.back() + 1 + std::stoi(lost.str(1)), after.front()) << *resumed;
}

struct TailCase {
    std::string name;
    std::string content;
    // The byte count that the tail may not exceed.
    std::size_t budget;
    std::string tail;

    friend void PrintTo(const TailCase& c, std::ostream* out) { *out << c.name; }
};

class Tail : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tail, FollowsTheTailRules) {
    const fs::path log = fresh_folder("tail") / "server-output.log";
    write_file(log, GetParam().content);
    EXPECT_EQ(read_output_tail(log, GetParam().budget), GetParam().tail);
}

// When the budget window starts inside a line, the tail begins after the next line feed; with no
// line feed at all, the whole window is kept and a multi-byte character cut at its start is
// replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, Tail,
    ::testing::Values(TailCase{"shorter_whole", "a\nb\n", 2048, "a\nb\n"},
                      TailCase{"exactly_budget_whole", std::string(2047, 'x') + "\n", 2048,
                               std::string(2047, 'x') + "\n"},
                      TailCase{"longer_starts_at_whole_line",
                               "first\n" + std::string(2040, 'y') + "\nlast\n", 2048,
                               std::string(2040, 'y') + "\nlast\n"},
                      TailCase{"longer_starts_after_line_feed",
                               std::string(3000, 'z') + "\n" + std::string(10, 'w') + "\n", 12,
                               std::string(10, 'w') + "\n"},
                      TailCase{"no_line_feed_whole_budget", "\xE2\x82\xAC" + std::string(2047, 'q'),
                               2048, "\xEF\xBF\xBD" + std::string(2047, 'q')},
                      TailCase{"invalid_bytes_replaced", "ok\xFF\n", 2048, "ok\xEF\xBF\xBD\n"}),
    [](const auto& info) { return info.param.name; });

// A missing file gives an empty tail rather than an error.
TEST(TailOfMissingLog, IsEmpty) {
    EXPECT_EQ(read_output_tail(fresh_folder("tail") / "none.log", 2048), "");
}

// Exactly one line ending is removed, either CR LF or a bare LF: "\n\r\n" gives "b" then "", and
// "c\r\r\n" keeps one CR. finish() flushes "tail", which has no line feed.
TEST(OutputLines, SplitAtTheCeilingAndRemoveOneLineEnding) {
    std::vector<std::string> lines;
    OutputLineSplitter splitter;
    auto collect = [&](std::string_view piece) { lines.push_back(output_line_text(piece)); };
    splitter.feed("a\r\nb\n\r\n\n", collect);
    splitter.feed("c\r\r\n", collect);
    splitter.feed("tail", collect);
    splitter.finish(collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "", "c\r", "tail"}));

    lines.clear();
    const std::string big(output_line_ceiling * 2 + 5, 'L');
    // Feeds the data in pieces of the read-buffer size, as the readers receive it; the splitter
    // still cuts at the ceiling across those pieces.
    for (std::size_t at = 0; at < big.size(); at += output_read_buffer) {
        splitter.feed(std::string_view(big).substr(at, output_read_buffer), collect);
    }
    splitter.finish(collect);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), output_line_ceiling);
    EXPECT_EQ(lines[1].size(), output_line_ceiling);
    EXPECT_EQ(lines[2].size(), 5u);
}

/// Runs a shell snippet as a child whose output goes through the two real readers.
class Readers : public ::testing::Test {
   protected:
    // The logs folder is not made here; the writer's open has to create it for the file to appear.
    fs::path log = fresh_folder("readers") / "logs" / "server-output.log";
    std::shared_ptr<MilestoneList> milestones = std::make_shared<MilestoneList>();

    std::string run(const std::string& script) {
        auto child = os::start_process({"/bin/sh", {"-c", script}, {}, std::nullopt});
        EXPECT_TRUE(child.ok()) << child.error();
        // Shared by both readers; watch lets the test see that the last reader to finish lets go
        // of it.
        auto writer = std::make_shared<SharedOutputWriter>();
        writer->writer = OutputLogWriter::open(log);
        std::weak_ptr<SharedOutputWriter> watch = writer;
        Workers readers;
        // Both pipes and the writer are moved into the readers; the child only keeps its pid.
        start_output_readers(readers, std::move(child.value().stdout_pipe),
                             std::move(child.value().stderr_pipe), std::move(writer), milestones);
        EXPECT_EQ(child.value().wait_for_exit(), 0);
        readers.close_and_join();  // both have drained their pipes
        EXPECT_TRUE(watch.expired()) << "the writer closes with the last reader";
        return read_file(log);
    }
};

TEST_F(Readers, LogCarriageReturnLineFeedAsOneLineEnd) {
    EXPECT_EQ(run(R"(printf 'a\r\nb\n')"), "a\nb\n");
}

TEST_F(Readers, ReplaceInvalidUtf8) {
    EXPECT_EQ(run(R"(printf 'bad \377 caf\303\n')"), "bad \xEF\xBF\xBD caf\xEF\xBF\xBD\n");
}

TEST_F(Readers, CutAThreeMebibyteLineWithoutLineFeedIntoPieces) {
    // 3145800 bytes with no line feed are cut at the ceiling, and each of the four pieces gets its
    // own line feed, so four bytes are added.
    const std::string text = run("head -c 3145800 /dev/zero | tr '\\0' 'x'");
    const auto lines = test::lines_of(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), output_line_ceiling);
    EXPECT_EQ(lines[2].size(), output_line_ceiling);
    EXPECT_EQ(lines[3].size(), 3145800 - 3 * output_line_ceiling);
    EXPECT_EQ(text.size(), 3145800u + 4);
}

TEST_F(Readers, TakeMilestonesFromStandardOutputOnly) {
    // Only standard output is parsed for milestones; the same JSON line on standard error is just
    // logged.
    const std::string milestone = R"({"qyn":"boot","step":"db-open","state":"ok"})";
    const std::string text = run("echo '" + milestone + "'; echo '" +
                                 R"({"qyn":"boot","step":"err","state":"ok"})" + "' >&2");
    // Fields the JSON line doesn't give stay empty.
    EXPECT_EQ(milestones->snapshot(), (std::vector<BootMilestone>{{"db-open", "ok", {}, {}}}));
    EXPECT_NE(text.find(R"("step":"err")"), std::string::npos) << "standard error is logged";
}

TEST_F(Readers, TakeNoMilestoneFromALineWithANulByte) {
    // The NUL byte keeps the line from being taken as a milestone, and it is kept in the log.
    const std::string text =
        run(R"(printf '{"qyn":"boot","step":"listen","state":"ok"}\000 and more\n')");
    EXPECT_TRUE(milestones->snapshot().empty());
    EXPECT_EQ(text,
              std::string(R"({"qyn":"boot","step":"listen","state":"ok"})") + '\0' + " and more\n")
        << "logged as ordinary output";
}

TEST_F(Readers, KeepReadingWhenTheChildClosesOnePipeEarly) {
    // Standard error is closed at once, so one reader sees end of file straight away while the
    // other still has 500 lines to read.
    const std::string text =
        run("exec 2>&-; i=0; while [ $i -lt 500 ]; do echo line$i; i=$((i+1)); done");
    EXPECT_EQ(test::count_lines_starting(text, "line"), 500u);
}

TEST_F(Readers, DeliverBothStreamsWhole) {
    // Interleaved writes to both pipes; every line of each stream must reach the log.
    const std::string text =
        run("i=0; while [ $i -lt 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done");
    EXPECT_EQ(test::count_lines_starting(text, "out"), 300u);
    EXPECT_EQ(test::count_lines_starting(text, "err"), 300u);
}

}  // namespace
}  // namespace qyn
