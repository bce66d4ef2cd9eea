// Test entry of the os room's tests. With a "--child-..." first argument the binary is instead
// one of the small programs the tests start, the same on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "process_support.hpp"
#include "qyn/base/system.hpp"
#include "qyn/os/process.hpp"
#include "qyn/os/single_instance.hpp"

namespace {

[[noreturn]] void sleep_for_ever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

/// Runs the helper the arguments name, if they name one: it never returns then.
void run_child(int argc, char** argv) {
    if (argc < 2) return;
    const std::string_view mode = argv[1];
    if (mode == qyn::test::child_print) {
        // argv: out text, error text, exit code
        std::fputs(argv[2], stdout);
        std::fputs(argv[3], stderr);
        std::fflush(nullptr);
        std::exit(std::atoi(argv[4]));
    }
    if (mode == qyn::test::child_echo_args) {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
        std::exit(0);
    }
    if (mode == qyn::test::child_print_env) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s", value != nullptr ? value : "(none)");
        std::exit(0);
    }
    if (mode == qyn::test::child_sleep) sleep_for_ever();
    if (mode == qyn::test::child_report_start) {
        // argv: the file that receives what the child found at its start
        const std::string report = qyn::test::start_report();
        std::ofstream(std::string(argv[2]) + ".part") << report;
        std::filesystem::rename(std::string(argv[2]) + ".part", argv[2]);
        std::exit(0);
    }
    if (mode == qyn::test::child_tree) {
        // Starts a sleeping grandchild, tells its number through the file, and sleeps too.
        auto grandchild = qyn::os::start_process({qyn::executable_path().value().string(),
                                                  {std::string(qyn::test::child_sleep)},
                                                  {},
                                                  std::nullopt});
        if (!grandchild) std::exit(3);
        std::ofstream(std::string(argv[2]) + ".part") << grandchild.value().id() << "\n";
        std::filesystem::rename(std::string(argv[2]) + ".part", argv[2]);
        sleep_for_ever();
    }
    if (mode == qyn::test::child_second_start) {
        // argv: identifier, activation token, the arguments to hand over. Exits 0 once handed
        // over, 10 when it became the running copy itself, 20 when the claim failed.
        qyn::os::SecondStart start{{"qyn-test"}, std::filesystem::current_path().string(), argv[3]};
        for (int i = 4; i < argc; ++i) start.argv.push_back(argv[i]);
        auto instance = qyn::os::SingleInstance::open(argv[2], "qyn-test");
        const auto claimed =
            instance ? instance.value().claim(start)
                     : qyn::Result<qyn::os::SingleInstance::Claim>(qyn::Failure{instance.error()});
        if (!claimed) std::fprintf(stderr, "%s\n", claimed.error().c_str());
        std::exit(!claimed                                                         ? 20
                  : claimed.value() == qyn::os::SingleInstance::Claim::handed_over ? 0
                                                                                   : 10);
    }
    if (mode == qyn::test::child_running_copy) {
        // argv: identifier, the file that tells it runs, the file that gets the activation
        // token of each start it is handed, a line each. Exits 10 when another copy runs.
        auto instance = qyn::os::SingleInstance::open(argv[2], "qyn-test");
        if (!instance) std::exit(20);
        const auto claimed = instance.value().claim({{"qyn-test"}, "", ""});
        if (!claimed) std::exit(20);
        if (claimed.value() != qyn::os::SingleInstance::Claim::first) std::exit(10);
        const std::string handed_over = argv[4];
        const auto served = instance.value().serve([handed_over](qyn::os::SecondStart start) {
            std::ofstream(handed_over, std::ios::app | std::ios::binary)
                << start.activation_token << "\n";
        });
        if (!served) std::exit(20);
        std::ofstream(std::string(argv[3]) + ".part") << "running\n";
        std::filesystem::rename(std::string(argv[3]) + ".part", argv[3]);
        sleep_for_ever();
    }
}

}  // namespace

int main(int argc, char** argv) {
    run_child(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
