// The supervisor on Windows, with real children (the os tests' helper programs) in the real
// job object: what a server's run leaves in the output log and the status, and a stop that
// ends the server's whole tree.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "null_app.hpp"
#include "qyn/base/system.hpp"
#include "qyn/desktop/updater.hpp"
#include "qyn/os/known_folders.hpp"
#include "qyn/supervision/output_log.hpp"
#include "qyn/supervision/supervisor.hpp"

namespace qyn {

// The Windows build has no updater yet (it belongs to the desktop layer); the framework
// stand-in names it, these tests never reach it.
std::unique_ptr<desktop::Updater> desktop::make_updater(UpdaterSettings) {
    return nullptr;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The os tests' binary, beside this one: its "--child-..." modes are the servers here.
std::string helper() {
    return (executable_path().value().parent_path() / "qyn-os-tests.exe").string();
}

class WindowsSupervision : public ::testing::Test {
   protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        identifier = std::string("app.qyn.windows-test.") + test->name();
        log = output_log_path(identifier).value();
        fs::remove_all(log.parent_path());
        desktop::Context context;
        context.identifier = identifier;
        app = std::make_unique<testing_support::NullApp>(context);
    }
    void start(LaunchPlan plan) {
        supervisor.hand_over_plan(std::move(plan));
        supervisor.connect(*app, app->context().identifier);
    }

    std::string identifier;
    fs::path log;
    std::unique_ptr<testing_support::NullApp> app;
    ServerSupervisor supervisor;
};

TEST_F(WindowsSupervision, AServerThatEndsWithCodeZeroIsLoggedAndStaysStopped) {
    start({helper(),
           {"--child-print", "hello\n{\"qyn\":\"boot\",\"step\":\"listen\",\"state\":\"ok\"}\n",
            "on error\n", "0"},
           {},
           std::nullopt});
    ASSERT_TRUE(eventually([&] { return supervisor.status() == SupervisorStatus::stopped; }));
    ASSERT_TRUE(eventually([&] { return text_of(log).find("--- exit ") != std::string::npos; }));
    const std::string text = text_of(log);
    EXPECT_NE(text.find("--- spawn "), std::string::npos) << text;
    EXPECT_NE(text.find("\nhello\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\non error\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" code=0 next=stopped ---\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("relying on taskkill"), std::string::npos) << "the job holds it";
    const auto milestones = supervisor.boot_milestones();
    ASSERT_EQ(milestones.size(), 2u);  // spawn, then listen
    EXPECT_EQ(milestones[1].step, "listen");
}

TEST_F(WindowsSupervision, AProgramThatCannotStartIsToldInTheSystemsWords) {
    start({(log.parent_path() / "missing.exe").string(), {}, {}, std::nullopt});
    ASSERT_TRUE(eventually([&] { return supervisor.status() == SupervisorStatus::backoff; }));
    const std::string text = text_of(log);
    EXPECT_NE(text.find("--- spawn FAILED "), std::string::npos) << text;
    EXPECT_NE(text.find("error=starting the program: "), std::string::npos) << text;
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
}

TEST_F(WindowsSupervision, StopEndsTheServerAndWhatItStarted) {
    const fs::path told = log.parent_path() / "grandchild";
    start({helper(), {"--child-tree", told.string()}, {}, std::nullopt});
    ASSERT_TRUE(eventually([&] { return fs::exists(told); }));
    ASSERT_EQ(supervisor.status(), SupervisorStatus::running);
    DWORD grandchild = 0;
    std::ifstream(told) >> grandchild;
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    ASSERT_NE(process, nullptr);

    supervisor.stop();
    EXPECT_EQ(::WaitForSingleObject(process, 10000), WAIT_OBJECT_0) << "the grandchild lives on";
    ::CloseHandle(process);
    const std::string text = text_of(log);
    EXPECT_NE(text.find("--- exit "), std::string::npos) << text;
}

}  // namespace
}  // namespace qyn
