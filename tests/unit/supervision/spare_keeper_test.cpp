// A restart is served by a keeper made ready beforehand, so that it does not wait for the
// keeper program to load; a spare that has gone by then costs nothing but that wait. The
// running server's keeper holds that spare and starts it itself when the server asks for a
// restart, and only then; for a server whose runs end at once, each spare holds the next.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qyn/os/process.hpp"
#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

using test::spare_keeper;

class SpareKeeper : public ::testing::TestWithParam<bool> {};

TEST_P(SpareKeeper, ServesTheRestartOrIsReplacedWhenItHasGone) {
    const bool spare_killed = GetParam();
    const fs::path work = test::fresh_folder("spare");
    // The first run waits for "go" and asks for a restart; the second writes its pid.
    const std::string script = R"(if [ -e ran ]; then echo $$ > second; exec sleep 600; fi
        : > ran; while [ ! -e go ]; do sleep 0.05; done; exit 86)";
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);

    const pid_t spare = spare_keeper();
    ASSERT_GT(spare, 0) << "a spare is made ready once the server runs";
    if (spare_killed) ::kill(spare, SIGKILL);
    test::write_file(work / "go", "");

    const pid_t second = test::wait_for_pid_file(work / "second");
    EXPECT_TRUE(test::process_alive(second));
    if (!spare_killed) {
        EXPECT_EQ(test::parent_of(second), spare) << "the spare started the server";
    }
    EXPECT_TRUE(test::eventually([&] { return supervisor.status() == SupervisorStatus::running; }));

    supervisor.stop();
    EXPECT_FALSE(test::process_exists(second));
    EXPECT_EQ(test::child_processes(), 0) << "keepers, spares included, are gone";
}

TEST(SpareKeeper, IsStartedByTheServersKeeperWhenTheServerAsksForARestart) {
    const fs::path work = test::fresh_folder("spare-by-keeper");
    const std::string script = R"(if [ -e ran ]; then echo $$ > second; exec sleep 600; fi
        : > ran; while [ ! -e go ]; do sleep 0.05; done; exit 86)";
    const os::ProcessSpec request{"/bin/sh", {"-c", script}, {}, work.string()};
    os::ProcessJob job(os::installed_server_keeper());
    auto first = job.start(request);
    ASSERT_TRUE(first) << first.error();
    job.prepare_next_start(first.value(), 1, {restart_exit_code, 1});
    const pid_t spare = spare_keeper();
    ASSERT_GT(spare, 0);
    test::write_file(work / "go", "");
    EXPECT_EQ(first.value().wait_for_exit().exit_code, restart_exit_code);

    // Nobody here asked for the next start: the first server's keeper gave the spare its go.
    const pid_t second = test::wait_for_pid_file(work / "second");
    EXPECT_EQ(test::parent_of(second), spare);
    auto next = job.start(request);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next.value().pid(), second) << "the start takes the server already started";

    job.end_all();
    next.value().wait_until_gone();
    first.value().wait_until_gone();
    EXPECT_FALSE(test::process_exists(second));
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, MakesTheDataFolderAgainThatTheServerBeforeDeleted) {
    const fs::path work = test::fresh_folder("folder-again");
    const fs::path data = work / "data" / "QYN";
    // The first run deletes the data folder, and the one above it, and asks for a restart; the
    // second notes its pid outside it.
    const std::string script =
        R"(if [ -e ../../ran ]; then echo $$ > ../../second; exec sleep 600; fi
        : > ../../ran; while [ ! -e ../../go ]; do sleep 0.05; done
        cd /; rm -rf ")" +
        (work / "data").string() + R"("; exit 86)";
    os::ProcessSpec request{"/bin/sh", {"-c", script}, {}, data.string()};
    request.make_working_dir = true;
    fs::create_directories(data);
    os::ProcessJob job(os::installed_server_keeper());
    auto first = job.start(request);
    ASSERT_TRUE(first) << first.error();
    job.prepare_next_start(first.value(), 1, {restart_exit_code, 1});
    ASSERT_GT(spare_keeper(), 0);
    test::write_file(work / "go", "");
    EXPECT_EQ(first.value().wait_for_exit().exit_code, restart_exit_code);

    // Nobody here made the folder again or asked for the start: the spare did both.
    const pid_t second = test::wait_for_pid_file(work / "second");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/cwd"), data);
    auto next = job.start(request);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next.value().pid(), second);

    job.end_all();
    next.value().wait_until_gone();
    first.value().wait_until_gone();
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, DecidedRestartsFollowFromKeeperToKeeperWhereTheDecisionEnds) {
    const fs::path work = test::fresh_folder("chain");
    // The first run waits for "go"; every run writes its number, pid and parent and asks for a
    // restart.
    const std::string script = R"([ -e count ] && read n < count || n=0; n=$((n+1))
        echo $n > count; echo $$ > pid$n; echo $PPID > parent$n
        if [ $n -eq 1 ]; then while [ ! -e go ]; do sleep 0.05; done; fi; exit 86)";
    const os::ProcessSpec request{"/bin/sh", {"-c", script}, {}, work.string()};
    os::ProcessJob job(os::installed_server_keeper());
    auto first = job.start(request);
    ASSERT_TRUE(first) << first.error();
    // Three starts ready, two of them decided: the restarts after the first and the second run.
    job.prepare_next_start(first.value(), 3, {restart_exit_code, 2});
    ASSERT_TRUE(test::eventually([] { return test::spare_keepers().size() == 3; }));
    const auto spares = test::spare_keepers();
    test::write_file(work / "go", "");

    // Nobody here asks for a start: the first keeper starts the second server, whose keeper
    // starts the third. The third's end was not decided, so the last spare waits for a go.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(work / "parent3"); }));
    const pid_t second_keeper = test::wait_for_pid_file(work / "parent2");
    const pid_t third_keeper = test::wait_for_pid_file(work / "parent3");
    EXPECT_NE(second_keeper, third_keeper);
    for (const pid_t keeper : {second_keeper, third_keeper}) {
        EXPECT_NE(std::find(spares.begin(), spares.end(), keeper), spares.end()) << keeper;
    }
    EXPECT_TRUE(test::eventually([] { return test::spare_keepers().size() == 1; }));
    EXPECT_EQ(test::read_file(work / "count"), "3\n");

    // The shell's own starts then take the servers the keepers started, in their order.
    for (int run = 2; run <= 3; ++run) {
        auto next = job.start(request);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next.value().pid(),
                  test::wait_for_pid_file(work / ("pid" + std::to_string(run))));
        EXPECT_EQ(next.value().wait_for_exit().exit_code, restart_exit_code);
        next.value().wait_until_gone();
    }
    EXPECT_FALSE(fs::exists(work / "parent4"));

    job.end_all();
    first.value().wait_until_gone();
    EXPECT_EQ(test::child_processes(), 0) << "the spare that waited is gone too";
}

TEST(SpareKeeper, TwoStartsAheadServeTwoRestartsInARowAndGoBackToOne) {
    const fs::path work = test::fresh_folder("two-ahead");
    // Each run writes its number and its parent, then waits to be told to end.
    const std::string script = R"([ -e count ] && read n < count || n=0; n=$((n+1))
        echo $n > count; echo $PPID > parent$n; exec sleep 600)";
    const os::ProcessSpec request{"/bin/sh", {"-c", script}, {}, work.string()};
    os::ProcessJob job(os::installed_server_keeper());
    auto first = job.start(request);
    ASSERT_TRUE(first) << first.error();
    job.prepare_next_start(first.value(), 2, {});
    // A keeper's arguments show in /proc only a moment after its start has returned.
    ASSERT_TRUE(test::eventually([] { return test::spare_keepers().size() == 2; }));
    const auto spares = test::spare_keepers();

    // Each start takes a spare that was ready: neither loads a keeper of its own.
    auto second = job.start(request);
    ASSERT_TRUE(second) << second.error();
    auto third = job.start(request);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(std::set<pid_t>({test::wait_for_pid_file(work / "parent2"),
                               test::wait_for_pid_file(work / "parent3")}),
              std::set<pid_t>(spares.begin(), spares.end()));

    job.prepare_next_start(third.value(), 2, {});
    ASSERT_TRUE(test::eventually([] { return test::spare_keepers().size() == 2; }));
    job.release_starts_beyond(1);
    EXPECT_TRUE(test::eventually([] { return test::spare_keepers().size() == 1; }));
    job.release_starts_beyond(0);
    EXPECT_TRUE(test::eventually([] { return test::spare_keepers().empty(); }));

    job.end_all();
    for (auto* child : {&first.value(), &second.value(), &third.value()}) child->wait_until_gone();
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, TheSecondOfTwoKilledIsReplacedByAKeeperOfItsOwn) {
    const fs::path work = test::fresh_folder("second-killed");
    const std::string script = R"([ -e count ] && read n < count || n=0; n=$((n+1))
        echo $n > count; echo $PPID > parent$n; exec sleep 600)";
    const os::ProcessSpec request{"/bin/sh", {"-c", script}, {}, work.string()};
    os::ProcessJob job(os::installed_server_keeper());
    auto first = job.start(request);
    ASSERT_TRUE(first) << first.error();
    job.prepare_next_start(first.value(), 2, {});
    ASSERT_TRUE(test::eventually([] { return test::spare_keepers().size() == 2; }));
    auto spares = test::spare_keepers();
    // The one behind, killed as the kernel kills a process short of memory.
    std::sort(spares.begin(), spares.end());
    ::kill(spares.back(), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(spares.back()); }));

    auto second = job.start(request);
    ASSERT_TRUE(second) << second.error();
    auto third = job.start(request);
    ASSERT_TRUE(third) << third.error();
    const pid_t third_keeper = test::wait_for_pid_file(work / "parent3");
    EXPECT_TRUE(test::process_alive(third_keeper));
    EXPECT_NE(third_keeper, spares.back());
    EXPECT_TRUE(test::process_alive(third.value().pid()));

    job.end_all();
    for (auto* child : {&first.value(), &second.value(), &third.value()}) child->wait_until_gone();
    EXPECT_EQ(test::child_processes(), 0) << "the killed spare was reaped too";
}

TEST(SpareKeeper, AServerThatSettledAfterRunsThatEndedAtOnceKeepsOneSpare) {
    const fs::path work = test::fresh_folder("settled");
    const std::string script = R"([ -e count ] && read n < count || n=0; n=$((n+1))
        echo $n > count; [ $n -ge 4 ] && exec sleep 600; exit 86)";
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    ASSERT_TRUE(test::eventually([&] { return test::read_file(work / "count") == "4\n"; }));
    // A lasting run needs one start ahead, not the three of a run that ends at once, however
    // the shell saw the run before it. Look once the run has lasted a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(test::eventually([] { return test::spare_keepers().size() == 1; }));
    supervisor.stop();
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, AServerThatFailsAtOnceWaitsOutItsBackoffWithOneSpare) {
    const fs::path work = test::fresh_folder("failing-at-once");
    const std::string script = R"([ -e count ] && read n < count || n=0; n=$((n+1))
        echo $n > count; exit 1)";
    test::RecordingApp app(test::unique_identifier());
    // Back-offs long enough to look at the spares while the second one runs.
    ServerSupervisor supervisor(SupervisionPolicy{BackoffSchedule{2000, 30000}, {}});
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    ASSERT_TRUE(test::eventually([&] { return test::read_file(work / "count") == "2\n"; }));
    ASSERT_TRUE(test::eventually([&] { return supervisor.backoff().has_value(); }));
    // The second run ended at once after one that did, so two starts were made ready for it;
    // the four-second back-off needs one. Its watcher has made them by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(test::eventually([] { return test::spare_keepers().size() == 1; },
                                 std::chrono::seconds(2)));
    supervisor.stop();
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, IsGivenUpWhenTheServerEndsForGood) {
    const fs::path work = test::fresh_folder("spare-given-up");
    // What the server leaves behind keeps its keeper, which holds the spare, in place.
    const std::string script =
        R"(sleep 600 & : > ran; while [ ! -e go ]; do sleep 0.05; done; exit 0)";
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    const pid_t spare = spare_keeper();
    ASSERT_GT(spare, 0);
    test::write_file(work / "go", "");

    EXPECT_TRUE(test::eventually([&] { return supervisor.status() == SupervisorStatus::stopped; }));
    EXPECT_TRUE(test::eventually([&] { return !test::process_exists(spare); }))
        << "the spare is gone without waiting for the stop";
    supervisor.stop();
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, WaitsForTheBackoffWhenTheServerFails) {
    const fs::path work = test::fresh_folder("spare-after-failure");
    // Wall-clock nanoseconds: the first run's last moment, the second run's first (renamed
    // into place, so that it is never read half written).
    const std::string script =
        R"(if [ -e ran ]; then date +%s%N > t; mv t second-started; exec sleep 600; fi
        : > ran; while [ ! -e go ]; do sleep 0.05; done; date +%s%N > first-exited; exit 1)";
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor(test::quick_policy);
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    ASSERT_GT(spare_keeper(), 0);
    test::write_file(work / "go", "");

    ASSERT_TRUE(test::eventually([&] { return fs::exists(work / "second-started"); }));
    const long long exited = std::stoll(test::read_file(work / "first-exited"));
    const long long started = std::stoll(test::read_file(work / "second-started"));
    const long long delay_ns = test::quick_backoff.first_delay_ms * 1'000'000LL;
    EXPECT_GE(started - exited, delay_ns * 9 / 10) << "the retry comes after its back-off";
    supervisor.stop();
    EXPECT_EQ(test::child_processes(), 0);
}

TEST(SpareKeeper, WaitsWithoutUninterruptibleSleep) {
    // A task in uninterruptible sleep counts in the load average and looks hung to monitoring;
    // a spare waits for the whole life of the server.
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", "exec sleep 600"}, {}, std::nullopt});
    supervisor.connect(app, app.context().identifier);
    const pid_t spare = spare_keeper();
    ASSERT_GT(spare, 0);

    std::set<std::string> uninterruptible;
    for (int sample = 0; sample < 100; ++sample) {
        for (const pid_t pid : test::descendants()) {
            if (test::process_state(pid) == 'D') {
                std::string name = test::proc_file(pid, "comm");
                if (name.ends_with('\n')) name.pop_back();
                uninterruptible.insert(std::to_string(pid) + " (" + name + ")");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(uninterruptible, std::set<std::string>{}) << "spare " << spare;
    supervisor.stop();
    EXPECT_EQ(test::child_processes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Restart, SpareKeeper, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("spare_killed_before_its_go") : std::string("spare_used");
});

}  // namespace
}  // namespace qyn
