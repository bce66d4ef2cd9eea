#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <regex>
#include <thread>

#include "qyn/supervision/output_log.hpp"
#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;
using test::count_lines_starting;
using test::eventually;
using test::read_file;

const std::string running_event = R"(shell://server-status "running")";
const std::string backoff_event = R"(shell://server-status "backoff")";
const std::string starting_event = R"(shell://server-status "starting")";
const std::string stopped_event = R"(shell://server-status "stopped")";

/// A supervisor of a /bin/sh script in a folder of its own.
class Supervision : public ::testing::Test {
   protected:
    std::string identifier = test::unique_identifier();
    test::RecordingApp app{identifier};  // outlives the supervisor, which stops first
    fs::path work = test::fresh_folder("supervised");
    std::unique_ptr<ServerSupervisor> supervisor = std::make_unique<ServerSupervisor>();

    void TearDown() override { supervisor->stop(); }

    /// For a test that waits out back-offs but does not check their figures: a supervisor on
    /// the quick ones, before anything is started.
    void use_quick_backoff() {
        supervisor = std::make_unique<ServerSupervisor>(test::quick_policy);
    }
    static constexpr std::uint64_t quick_first_ms = test::quick_backoff.first_delay_ms;

    void start(LaunchPlan plan) {
        supervisor->hand_over_plan(std::move(plan));
        supervisor->connect(app, app.context().identifier);
    }
    void start_script(const std::string& script) {
        start({"/bin/sh", {"-c", script}, {}, work.string()});
    }
    std::string log() const { return read_file(test::log_of(identifier)); }
    std::size_t start_banners() const { return count_lines_starting(log(), "--- spawn 2"); }
    std::size_t failure_banners() const { return count_lines_starting(log(), "--- spawn FAILED"); }
    /// An end banner's text after its time, as a pattern of the whole line.
    static std::regex lines_of_end(const std::string& end) {
        return std::regex(R"(--- exit \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC )" + end + " ---");
    }
    bool logged(const std::regex& line) const {
        const auto lines = test::lines_of(log());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& text) { return std::regex_match(text, line); });
    }
    bool logged(const std::string& line) const {
        const auto lines = test::lines_of(log());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(Supervision, StartsNothingBeforeConnect) {
    supervisor->hand_over_plan({"/bin/sh", {"-c", "exit 0"}, {}, std::nullopt});
    EXPECT_EQ(supervisor->status(), SupervisorStatus::not_started);
    EXPECT_TRUE(supervisor->boot_milestones().empty());
    EXPECT_FALSE(fs::exists(test::log_of(identifier)));
}

TEST_F(Supervision, ConnectStartsTheServerOnceAndLogsItsOutput) {
    start_script(
        R"(echo hello; echo '{"qyn":"boot","step":"db-open","state":"start"}'; exec sleep 60)");
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
    EXPECT_EQ(app.events(), std::vector<std::string>{running_event});
    ASSERT_TRUE(eventually([&] { return supervisor->boot_milestones().size() == 2; }));
    EXPECT_EQ(supervisor->boot_milestones(),
              (std::vector<BootMilestone>{{"spawn", "ok", {}, {}}, {"db-open", "start", {}, {}}}));

    const auto lines = test::lines_of(log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(--- spawn \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC program=/bin/sh ---)")))
        << lines[0];
    EXPECT_EQ(lines[1], "hello") << "no job note: the child is in the job";

    supervisor->connect(app, app.context().identifier);  // a second connect starts nothing
    supervisor->hand_over_plan({"/bin/false", {}, {}, std::nullopt});  // and a late plan is dropped
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
    EXPECT_EQ(app.events().size(), 1u);
    EXPECT_EQ(start_banners(), 1u);
}

TEST_F(Supervision, ExitZeroStopsForGood) {
    use_quick_backoff();
    start_script("echo bye; exit 0");
    // The status changes before its event reaches the application: wait for both.
    ASSERT_TRUE(eventually([&] {
        return supervisor->status() == SupervisorStatus::stopped && app.events().size() == 2;
    }));
    EXPECT_EQ(app.events(), (std::vector<std::string>{running_event, stopped_event}));
    supervisor->connect(app, app.context().identifier);
    // Longer than a back-off after a failure would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * quick_first_ms));
    EXPECT_EQ(supervisor->status(), SupervisorStatus::stopped);
    EXPECT_EQ(start_banners(), 1u);
}

TEST_F(Supervision, ExitCode86RestartsAtOnceWithTheSamePlan) {
    start_script(R"(n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count
                    echo run$n; [ $n -ge 3 ] && exec sleep 60; exit 86)");
    supervisor->hand_over_plan({"/bin/false", {}, {}, std::nullopt});  // ignored: already started
    // The third child's line can reach the log before its start is recorded and announced.
    ASSERT_TRUE(eventually([&] { return logged("run3") && app.events().size() == 5; }));
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
    EXPECT_EQ(start_banners(), 3u);
    EXPECT_EQ(failure_banners(), 0u);
    EXPECT_EQ(app.events(), (std::vector<std::string>{running_event, starting_event, running_event,
                                                      starting_event, running_event}));
}

TEST_F(Supervision, AnyOtherEndRestartsAfterTheFirstBackoffAtAttemptOne) {
    use_quick_backoff();
    start_script(R"(n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count
                    echo run$n; [ $n -ge 3 ] && exec sleep 60; [ $n -eq 2 ] && kill -9 $$; exit 1)");
    ASSERT_TRUE(eventually([&] { return logged("run3") && app.events().size() == 5; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
    // Exit code 1, then a signal: each is a first failure after a running child.
    EXPECT_EQ(app.events(), (std::vector<std::string>{running_event, backoff_event, running_event,
                                                      backoff_event, running_event}));
}

TEST_F(Supervision, ChildEndedBySignalBacksOffOneSecond) {
    // The figures of a supervisor made without any: the shell's.
    start_script("kill -9 $$");
    ASSERT_TRUE(eventually([&] { return supervisor->backoff().has_value(); }));
    EXPECT_EQ(supervisor->backoff(), (Backoff{1, 1000}));
}

struct FailedStartCase {
    std::string name;
    LaunchPlan plan;
    std::string error;

    friend void PrintTo(const FailedStartCase& c, std::ostream* out) { *out << c.name; }
};

class FailedStart : public Supervision, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, ReportsTheReasonAndBacksOff) {
    const FailedStartCase& param = GetParam();
    start(param.plan);
    EXPECT_EQ(supervisor->status(), SupervisorStatus::backoff);
    EXPECT_EQ(supervisor->backoff(), (Backoff{1, 1000}));
    EXPECT_EQ(app.events(), std::vector<std::string>{backoff_event});
    EXPECT_EQ(supervisor->boot_milestones(),
              (std::vector<BootMilestone>{{"spawn", "fail", param.error, {}}}));
    const auto lines = test::lines_of(log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(--- spawn FAILED \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC program=)" +
                   std::regex_replace(param.plan.program, std::regex(R"([/.])"), R"(\$&)") +
                   " error=" + std::regex_replace(param.error, std::regex(R"([()])"), R"(\$&)") +
                   " ---")))
        << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedStart,
    ::testing::Values(FailedStartCase{"empty_plan", {}, "no server launch plan"},
                      FailedStartCase{"unresolved_data_directory",
                                      {"/bin/sh", {}, {}, ""},
                                      "data directory could not be resolved"},
                      FailedStartCase{
                          "missing_program",
                          {"/nonexistent/node", {}, {}, "/"},
                          "starting the program: No such file or directory (os error 2)"},
                      FailedStartCase{"missing_working_directory",
                                      {"/bin/sh", {}, {}, "/nonexistent/QYN"},
                                      "entering the working folder /nonexistent/QYN: No such file "
                                      "or directory (os error 2)"},
                      FailedStartCase{"not_executable",
                                      {"/tmp", {}, {}, std::nullopt},
                                      "starting the program: Permission denied (os error 13)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Supervision, RetriesAFailingStartWithGrowingDelays) {
    use_quick_backoff();
    start({"/nonexistent/node", {}, {}, std::nullopt});
    EXPECT_EQ(supervisor->backoff(), (Backoff{1, quick_first_ms}));
    ASSERT_TRUE(eventually([&] {
        return supervisor->backoff() == Backoff{2, 2 * quick_first_ms};
    }));
    ASSERT_TRUE(eventually([&] {
        return supervisor->backoff() == Backoff{3, 4 * quick_first_ms};
    }));
    EXPECT_EQ(failure_banners(), 3u);
    EXPECT_EQ(supervisor->boot_milestones().size(), 1u) << "each attempt starts a new list";
    EXPECT_EQ(app.events(), (std::vector<std::string>(3, backoff_event)));
}

TEST_F(Supervision, StopDuringBackoffStartsNothingMore) {
    use_quick_backoff();
    start({"/nonexistent/node", {}, {}, std::nullopt});
    supervisor->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * quick_first_ms));  // past the delay
    EXPECT_EQ(failure_banners(), 1u);
    EXPECT_EQ(supervisor->status(), SupervisorStatus::backoff) << "stop leaves the status";
}

TEST_F(Supervision, WithoutALogTheServerStillRunsAndReportsMilestones) {
    test::write_file(fs::path(std::getenv("XDG_DATA_HOME")) / identifier, "a file, not a folder");
    start_script(R"(echo '{"qyn":"boot","step":"listen","state":"ok"}'; exec sleep 60)");
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
    EXPECT_TRUE(eventually([&] { return supervisor->boot_milestones().size() == 2; }));
}

struct EndCase {
    std::string name;
    std::string script;  // prints "last words", then ends
    bool stopped_by_the_shell;
    std::string end;  // what the end banner says after the time

    friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
};

class EndBanner : public Supervision, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndBanner, TellsHowTheServerEndedAndWhatFollowsAfterItsLastLines) {
    const EndCase& param = GetParam();
    start_script("[ -e ran ] && exec sleep 600; : > ran; echo last words; " + param.script);
    if (param.stopped_by_the_shell) {
        ASSERT_TRUE(eventually([&] { return logged("last words"); }));
        supervisor->stop();
    }
    ASSERT_TRUE(eventually([&] { return count_lines_starting(log(), "--- exit ") == 1; }));
    const auto lines = test::lines_of(log());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("--- spawn 2")) << lines[0];
    EXPECT_EQ(lines[1], "last words");
    EXPECT_TRUE(std::regex_match(lines[2], lines_of_end(param.end))) << lines[2];
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndBanner,
    ::testing::Values(
        EndCase{"exit_code", "exit 3", false, "code=3 next=back-off 1000 ms"},
        EndCase{"signal", "kill -TERM $$", false, "signal=SIGTERM next=back-off 1000 ms"},
        EndCase{"restart_code", "exit 86", false, "code=86 next=restart at once"},
        EndCase{"exit_zero", "exit 0", false, "code=0 next=stopped"},
        EndCase{"stopped_by_the_shell", "exec sleep 600", true, "signal=SIGKILL next=stopped"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Supervision, RestartCodeAtEveryStartBacksOffAfterFiveRestarts) {
    use_quick_backoff();
    // Each run notes when it began, in wall-clock nanoseconds.
    start_script("echo run; date +%s%N >> starts; exit 86");
    // The log keeps the whole story, while the status moves on after each short back-off: each
    // end banner tells what followed that run.
    const std::string first_backoff = "back-off " + std::to_string(quick_first_ms) + " ms";
    const std::string second_backoff = "back-off " + std::to_string(2 * quick_first_ms) + " ms";
    ASSERT_TRUE(eventually([&] { return logged(lines_of_end("code=86 next=" + second_backoff)); }));
    std::vector<std::string> next_after_each_run;
    std::size_t starts_before_the_backoff = 0;
    for (const auto& line : test::lines_of(log())) {
        std::smatch end;
        if (std::regex_match(line, end, lines_of_end("code=86 next=(.*)"))) {
            next_after_each_run.push_back(end.str(1));
        } else if (line.starts_with("--- spawn 2") && next_after_each_run.size() < 6) {
            ++starts_before_the_backoff;
        }
    }
    EXPECT_EQ(starts_before_the_backoff, 6u) << "the first start and five restarts at once";
    // The next starts follow the schedule.
    std::vector<std::string> expected_next(5, "restart at once");
    expected_next.insert(expected_next.end(), {first_backoff, second_backoff});
    next_after_each_run.resize(std::min(next_after_each_run.size(), expected_next.size()));
    EXPECT_EQ(next_after_each_run, expected_next) << log();
    // The start after the fifth restart waits for its back-off: no keeper started it ahead of
    // its time, whoever the runs before it were started by.
    const auto starts = test::lines_of(test::read_file(work / "starts"));
    ASSERT_GE(starts.size(), 7u);
    const long long delay_ns = static_cast<long long>(quick_first_ms) * 1'000'000;
    EXPECT_GE(std::stoll(starts[6]) - std::stoll(starts[5]), delay_ns * 9 / 10);

    std::vector<std::string> expected_events{running_event};
    for (int restart = 0; restart < 5; ++restart) {
        expected_events.insert(expected_events.end(), {starting_event, running_event});
    }
    expected_events.insert(expected_events.end(), {backoff_event, running_event, backoff_event});
    // The status changes first; its event follows.
    EXPECT_TRUE(eventually([&] { return app.events().size() >= expected_events.size(); }));
    auto events = app.events();
    events.resize(std::min(events.size(), expected_events.size()));
    EXPECT_EQ(events, expected_events);
}

TEST_F(Supervision, RestartCodeAfterListeningRestartsAtOnceEveryTime) {
    start_script(R"(n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count
                    echo '{"qyn":"boot","step":"listen","state":"ok"}'
                    [ $n -ge 9 ] && exec sleep 600; exit 86)");
    ASSERT_TRUE(eventually([&] { return start_banners() == 9u && app.events().size() == 17u; }));
    const auto events = app.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), backoff_event), 0);
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
}

/// How the run that deletes its data folder ends: with a failure, whose next start the shell
/// makes after a back-off, or asking for a restart, which the keeper before makes at once.
struct FolderDeletedCase {
    std::string name;
    int exit_code;
};

class DataFolderDeleted : public Supervision,
                          public ::testing::WithParamInterface<FolderDeletedCase> {};

TEST_P(DataFolderDeleted, WhileRunningIsMadeAgainAtTheNextStart) {
    use_quick_backoff();
    const fs::path data = work / "QYN";
    // The first run deletes its own working folder and ends; the second finds it again. It
    // lasts a moment first, so that its keeper holds the next start.
    const std::string script =
        R"(if [ -e "$W/../ran" ]; then echo second > marker; exec sleep 600; fi
        : > "$W/../ran"; sleep 0.3; cd /; rm -rf "$W"; exit )" +
        std::to_string(GetParam().exit_code);
    LaunchPlan plan{"/bin/sh", {"-c", script}, {{"W", data.string()}}, data.string()};
    plan.make_working_dir = true;
    start(plan);
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "marker"); }));
    // The second run's file can come before its start is recorded.
    EXPECT_TRUE(eventually([&] { return supervisor->status() == SupervisorStatus::running; }));
    EXPECT_EQ(failure_banners(), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Ends, DataFolderDeleted,
                         ::testing::Values(FolderDeletedCase{"failing", 1},
                                           FolderDeletedCase{"asking_for_a_restart", 86}),
                         [](const auto& info) { return info.param.name; });

/// A framework whose status events take a while to arrive, as a busy UI thread makes them.
class SlowEventsApp : public test::RecordingApp {
   public:
    using RecordingApp::RecordingApp;
    std::atomic<int> begun{0};

    void emit(std::string_view event, const nlohmann::json& payload) override {
        ++begun;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RecordingApp::emit(event, payload);
    }
};

TEST(SupervisorThreads, StopReturnsOnlyOnceNoneCanTouchTheApp) {
    const int threads_before = test::thread_count();
    SlowEventsApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", "exit 1"}, {}, std::nullopt});
    supervisor.connect(app, app.context().identifier);  // announces "running" on this thread
    // The watcher announces "backoff" after the exit; stop while that event is on its way.
    ASSERT_TRUE(eventually([&] { return app.begun == 2; }));

    supervisor.stop();

    EXPECT_EQ(app.events(), (std::vector<std::string>{running_event, backoff_event}))
        << "the event in flight has arrived";
    EXPECT_EQ(test::thread_count(), threads_before) << "no thread of the supervisor is left";
}

}  // namespace
}  // namespace qyn
