// Thousands of immediate restarts: nothing may pile up (descriptors, threads, zombies), no
// line may go missing, and every run's lines stay between its start banner and its end banner.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

constexpr int restarts = 2000;

/// The thread count once it has held still for a moment.
int settled_thread_count() {
    for (;;) {
        const int before = test::thread_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (test::thread_count() == before) return before;
    }
}

void run_until_stopped(ServerSupervisor& supervisor, test::RecordingApp& app,
                       const std::string& script, const std::filesystem::path& work) {
    supervisor.hand_over_plan({"/bin/sh", {"-c", script}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    ASSERT_TRUE(test::eventually([&] { return supervisor.status() == SupervisorStatus::stopped; },
                                 std::chrono::minutes(4)));
}

TEST(RestartStress, ThousandsOfRestartsLeakNothingAndLoseOrMixNoLine) {
    // Warm up first: the console echo's descriptors live as long as the process and belong
    // in the baseline, as does the job pipe of the supervisor under test.
    {
        test::RecordingApp app(test::unique_identifier());
        ServerSupervisor warm_up;
        run_until_stopped(warm_up, app, "echo out; echo err >&2", test::fresh_folder("warm-up"));
    }
    const std::string identifier = test::unique_identifier();
    test::RecordingApp app(identifier);
    ServerSupervisor supervisor;
    const int threads_before = settled_thread_count();
    const int descriptors_before = test::open_descriptor_count();

    const auto work = test::fresh_folder("stress");
    // Builtins only, so that each restart costs one process. Each run listens, so that none
    // of the restarts waits for a back-off.
    const std::string script =
        "[ -e count ] && read n < count || n=0; n=$((n+1)); echo $n > count\n"
        "echo run$n; echo err$n >&2\n"
        "echo '{\"qyn\":\"boot\",\"step\":\"listen\",\"state\":\"ok\"}'\n"
        "[ $n -ge " +
        std::to_string(restarts) + " ] && exit 0; exit 86";
    run_until_stopped(supervisor, app, script, work);

    // Every child's readers finish and close the log on their own; wait for that.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() <= threads_before; }))
        << test::thread_count() << " threads, " << threads_before << " before";
    EXPECT_TRUE(test::eventually([&] {
        return test::open_descriptor_count() <= descriptors_before;
    })) << test::open_descriptor_count()
        << " descriptors, " << descriptors_before << " before";
    EXPECT_TRUE(test::eventually([&] { return test::zombie_children() == 0; }))
        << test::zombie_children() << " zombies";

    const auto lines = test::lines_of(test::read_file(test::log_of(identifier)));
    std::multiset<std::string> logged(lines.begin(), lines.end());
    std::size_t banners = 0;
    for (const auto& line : lines) banners += line.starts_with("--- spawn 2") ? 1 : 0;
    EXPECT_EQ(banners, static_cast<std::size_t>(restarts));
    for (int run = 1; run <= restarts; ++run) {
        ASSERT_EQ(logged.count("run" + std::to_string(run)), 1u) << "run" << run;
        ASSERT_EQ(logged.count("err" + std::to_string(run)), 1u) << "err" << run;
    }
    // Banner, two lines, the milestone, the end banner.
    EXPECT_EQ(lines.size(), 5u * restarts);
    int run = 0;
    bool ended = true;
    for (const auto& line : lines) {
        if (line.starts_with("--- spawn 2")) {
            ASSERT_TRUE(ended) << "run" << run << " has no end banner before the next start";
            ++run;
            ended = false;
        } else if (line.starts_with("--- exit ")) {
            ASSERT_FALSE(ended) << "a second end banner after run" << run;
            ended = true;
        } else if (line.starts_with("run") || line.starts_with("err")) {
            ASSERT_EQ(line.substr(3), std::to_string(run)) << "a line of another run";
            ASSERT_FALSE(ended) << line << " after the end banner of its run";
        }
    }
    EXPECT_EQ(app.events().size(), 2u * restarts) << "running and starting, then stopped";
}

}  // namespace
}  // namespace qyn
