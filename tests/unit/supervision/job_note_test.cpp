// When the job cannot take a child, the log says so after the start banner. The keeper of
// the job is killed here, which breaks the job for the rest of the process: the case runs in
// a death-test child of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qyn/supervision/output_log.hpp"
#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

/// The job's keeper: the child of this process named "qyn-job".
pid_t find_keeper() {
    pid_t keeper = -1;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid[0] < '0' || pid[0] > '9') continue;
        std::string name;
        std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
        std::string stat;
        std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
        const auto close = stat.rfind(')');
        if (name != "qyn-job" || close == std::string::npos) continue;
        if (std::stol(stat.substr(close + 4)) == ::getpid()) keeper = std::stoi(pid);
    }
    ::closedir(proc);
    return keeper;
}

/// Runs a server that prints one line, and answers its log's lines.
std::vector<std::string> supervised_log() {
    const std::string identifier = test::unique_identifier();
    auto& app = *new test::RecordingApp(identifier);
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", "echo hello; exit 0"}, {}, std::nullopt});
    supervisor.connect(app);
    test::eventually([&] { return supervisor.status() == SupervisorStatus::stopped; });
    test::eventually(
        [&] { return test::lines_of(test::read_file(test::log_of(identifier))).size() >= 3; },
        std::chrono::seconds(2));
    return test::lines_of(test::read_file(test::log_of(identifier)));
}

void note_after_a_lost_keeper() {
    supervised_log();  // sets the job up
    const pid_t keeper = find_keeper();
    if (keeper <= 0) std::_Exit(2);
    ::kill(keeper, SIGKILL);
    ::waitpid(keeper, nullptr, 0);

    const auto lines = supervised_log();
    const bool noted =
        lines.size() == 3 && lines[0].starts_with("--- spawn 2") &&
        std::find(lines.begin(), lines.end(), job_assign_failed_note) != lines.end() &&
        std::find(lines.begin(), lines.end(), "hello") != lines.end();
    std::filesystem::remove_all(std::getenv("QYN_TEST_SCRATCH"));  // main never gets to it
    std::_Exit(noted ? 0 : 1);
}

TEST(JobNote, FollowsTheStartBannerWhenTheJobCannotTakeTheChild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(note_after_a_lost_keeper(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qyn
