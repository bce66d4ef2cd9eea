// Test entry. Every test runs with private XDG folders. With "--play-shell" the binary is a
// stand-in shell instead: it supervises the given program and waits to be killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace {

[[noreturn]] void play_shell(int argc, char** argv) {
    // As the real shell: a file-size limit makes a write fail, it does not end the process.
    ::signal(SIGXFSZ, SIG_IGN);
    static qyn::test::RecordingApp app(argv[2]);
    // Never destroyed: the test ends this process with SIGKILL. On the quick figures: what the
    // tests of a stand-in shell check is not how long it waits.
    auto* supervisor = new qyn::ServerSupervisor(qyn::test::quick_policy);
    supervisor->hand_over_plan({argv[3], {argv + 4, argv + argc}, {}, std::nullopt});
    supervisor->connect(app, app.context().identifier);
    for (;;) ::pause();
}

void use_private_folders() {
    char scratch_template[] = "/tmp/qyn-process-tests-XXXXXX";
    const std::filesystem::path scratch = ::mkdtemp(scratch_template);
    std::filesystem::create_directories(scratch / "data");
    std::filesystem::create_directories(scratch / "config");
    ::setenv("QYN_TEST_SCRATCH", scratch.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
}

/// Tests count this process's threads before and after. ThreadSanitizer's runtime starts a
/// thread of its own with the first thread the process starts; one started and joined here
/// has it running before any test counts.
void settle_runtime_threads() {
    std::thread([] {}).join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--play-shell") play_shell(argc, argv);
    use_private_folders();
    settle_runtime_threads();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0) std::filesystem::remove_all(std::getenv("QYN_TEST_SCRATCH"));
    return result;
}
