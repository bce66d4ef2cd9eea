// A restart is served by a keeper made ready beforehand, so that it does not wait for the
// keeper program to load; a spare that has gone by then costs nothing but that wait. The
// running server's keeper holds that spare and starts it itself when the server asks for a
// restart, and only then.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "qyn/os/process.hpp"
#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

/// The spare keeper among this process's children: the one told to wait for its go.
pid_t spare_keeper() {
    pid_t found = -1;
    test::eventually([&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (test::parent_of(pid) != ::getpid()) continue;
            const std::string arguments = test::proc_file(pid, "cmdline");
            if (arguments.find(std::string("--on-go") + '\0') != std::string::npos) {
                found = pid;
                return true;
            }
        }
        return false;
    });
    return found;
}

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
    supervisor.connect(app);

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
    job.prepare_next_start(first.value(), restart_exit_code);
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

TEST(SpareKeeper, IsGivenUpWhenTheServerEndsForGood) {
    const fs::path work = test::fresh_folder("spare-given-up");
    // What the server leaves behind keeps its keeper, which holds the spare, in place.
    const std::string script =
        R"(sleep 600 & : > ran; while [ ! -e go ]; do sleep 0.05; done; exit 0)";
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app);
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
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app);
    ASSERT_GT(spare_keeper(), 0);
    test::write_file(work / "go", "");

    ASSERT_TRUE(test::eventually([&] { return fs::exists(work / "second-started"); }));
    const long long exited = std::stoll(test::read_file(work / "first-exited"));
    const long long started = std::stoll(test::read_file(work / "second-started"));
    EXPECT_GE(started - exited, 900'000'000LL) << "the retry comes after its one-second wait";
    supervisor.stop();
    EXPECT_EQ(test::child_processes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Restart, SpareKeeper, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("spare_killed_before_its_go") : std::string("spare_used");
});

}  // namespace
}  // namespace qyn
