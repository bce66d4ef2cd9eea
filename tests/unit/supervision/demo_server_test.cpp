// The demo shop server booted by the real supervisor: its milestones reach the list.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

/// A port that was free a moment ago.
int free_port() {
    // The probe binds to loopback with port 0 and reads back the port the kernel chose, then
    // closes so the server can take it; another process may take it in between.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays zero from the value-initialization, which is what lets bind pick any free
    // port.
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

class DemoServer : public ::testing::Test {
   protected:
    std::string identifier = test::unique_identifier();
    test::RecordingApp app{identifier};  // outlives the supervisor, which stops first
    std::filesystem::path data = test::fresh_folder("demo");
    std::unique_ptr<ServerSupervisor> supervisor = std::make_unique<ServerSupervisor>();

    void TearDown() override { supervisor->stop(); }

    // Each boot uses a database in the fresh folder, a newly probed port and no step delay; the
    // extra variables are appended after these defaults.
    void boot(std::vector<std::pair<std::string, std::string>> extra_env) {
        LaunchPlan plan{QYN_TEST_NODE,
                        {"--conditions=qyn-dist", "--enable-source-maps", QYN_TEST_DEMO_SERVER},
                        {{"DB_PATH", (data / "shop.db").string()},
                         {"PORT", std::to_string(free_port())},
                         {"QYN_DEMO_STEP_DELAY_MS", "0"}},
                        data.string()};
        plan.env.insert(plan.env.end(), extra_env.begin(), extra_env.end());
        supervisor->hand_over_plan(std::move(plan));
        supervisor->connect(app, app.context().identifier);
    }

    // Scans every milestone recorded so far and is true once any of them matches both the step and
    // the state.
    bool milestone_seen(const std::string& step, const std::string& state) const {
        for (const auto& milestone : supervisor->boot_milestones()) {
            if (milestone.step == step && milestone.state == state) return true;
        }
        return false;
    }
};

TEST_F(DemoServer, BootsStepByStepUpToTheListener) {
    boot({});
    ASSERT_TRUE(test::eventually([&] { return milestone_seen("listen", "ok"); }));
    std::vector<std::string> steps;
    for (const auto& milestone : supervisor->boot_milestones()) {
        // Each step becomes "step state" plus the detail when one exists, giving "migrate ok 2
        // migrations applied" for the fifth.
        steps.push_back(milestone.step + " " + milestone.state +
                        (milestone.detail ? " " + *milestone.detail : ""));
    }
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[0], "spawn ok");
    EXPECT_EQ(steps[4], "migrate ok 2 migrations applied");
    EXPECT_TRUE(steps[8].starts_with("listen ok http://127.0.0.1:"));
    EXPECT_EQ(supervisor->status(), SupervisorStatus::running);
}

TEST_F(DemoServer, FailedStepIsReportedAndTheServerRestarted) {
    boot({{"QYN_DEMO_FAIL_STEP", "migrate"}, {"QYN_DEMO_FAIL_ERROR", "table locked"}});
    ASSERT_TRUE(test::eventually([&] { return milestone_seen("migrate", "fail"); }));
    // The failure is the last milestone, with the configured error as its detail and an empty
    // fourth field.
    EXPECT_EQ(supervisor->boot_milestones().back(),
              (BootMilestone{"migrate", "fail", "table locked", std::nullopt}));
    EXPECT_TRUE(
        test::eventually([&] { return supervisor->status() == SupervisorStatus::backoff; }));
}

TEST_F(DemoServer, RestartCodeOnceThenRunsOn) {
    boot({{"QYN_DEMO_EXIT", "86-once"}});
    ASSERT_TRUE(test::eventually([&] { return milestone_seen("listen", "ok"); }));
    const std::string log = test::read_file(test::log_of(identifier));
    // Two lines with the spawn banner prefix and a single exit with 86 show the server restarted
    // once, then kept running.
    EXPECT_EQ(test::count_lines_starting(log, "--- spawn 2"), 2u);
    EXPECT_EQ(test::count_lines_starting(log, "demo: exiting with 86"), 1u);
}

}  // namespace
}  // namespace qyn
