// Children of the shell on the platform at hand: what they get (arguments as given, the
// environment, pipes), how their end is told, and the job that ends a whole tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "process_support.hpp"
#include "qyn/base/system.hpp"
#include "qyn/os/process.hpp"

namespace qyn::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// The test binary, which runs the helper program picked by its first argument.
std::string self() {
    return executable_path().value().string();
}

// The mode goes in front, so the child sees it as its first argument; the spec adds no variables
// and sets no working folder.
ProcessSpec helper(std::string_view mode, std::vector<std::string> args = {}) {
    args.insert(args.begin(), std::string(mode));
    return {self(), std::move(args), {}, std::nullopt};
}

/// Everything the pipe gives until its end.
std::string read_all(InputPipe& pipe) {
    std::string text;
    char buffer[4096];
    for (;;) {
        // No count from read_now is taken as nothing ready yet: wait then blocks without an end
        // signal to give up on, and a false answer from it ends the loop. A count of zero is the
        // pipe's end.
        const auto got = pipe.read_now(buffer);
        if (!got) {
            if (!pipe.wait(nullptr)) break;
            continue;
        }
        if (*got == 0) break;
        text.append(buffer, *got);
    }
    return text;
}

fs::path scratch(const std::string& name) {
    // Removed first so files left by an earlier run cannot make a check pass.
    const fs::path folder = fs::temp_directory_path() / ("qyn-os-tests-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

TEST(StartProcess, OutputAndErrorArriveOnTheirPipesAndTheExitCodeIsTold) {
    // child_print's arguments are the text for its output, the text for its error and its exit
    // code.
    auto child = start_process(helper(test::child_print, {"to output", "to error", "7"}));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child.value().stdout_pipe), "to output");
    EXPECT_EQ(read_all(child.value().stderr_pipe), "to error");
    EXPECT_EQ(child.value().wait_for_exit(), 7);
}

TEST(StartProcess, ArgumentsArriveExactlyAsGiven) {
    // Windows joins them into one command line that the child's runtime splits again.
    const std::vector<std::string> args = {
        "plain",    "two words", "", "quote\"inside", "trailing\\", "back\\\\slashes\\\"quote",
        "tab\there"};
    auto child = start_process(helper(test::child_echo_args, args));
    ASSERT_TRUE(child) << child.error();
    std::string expected;
    // The echo helper prints each argument in brackets on a line of its own, so the empty one
    // shows as "[]".
    for (const auto& arg : args) expected += "[" + arg + "]\n";
    std::string got = read_all(child.value().stdout_pipe);
    // Dropping carriage returns lets text-mode line ends on Windows compare equal.
    std::erase(got, '\r');
    EXPECT_EQ(got, expected);
    EXPECT_EQ(child.value().wait_for_exit(), 0);
}

TEST(StartProcess, AnAddedVariableReplacesTheInheritedOne) {
    auto request = helper(test::child_print_env, {"PATH"});
    // PATH is also in the inherited environment; the child prints the one value it sees.
    request.env = {{"PATH", "replaced"}};
    auto child = start_process(request);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child.value().stdout_pipe), "replaced");
    EXPECT_EQ(child.value().wait_for_exit(), 0);
}

TEST(StartProcess, AProgramThatIsMissingFailsWithTheSystemsText) {
    // The folder exists, the program in it does not.
    const fs::path missing = scratch("missing") / "no-such-program";
    auto child = start_process({missing.string(), {}, {}, std::nullopt});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find(" (os error "), std::string::npos) << child.error();
}

TEST(ProcessJob, TellsTheExitCodeAndHoldsTheChild) {
    ProcessJob job;
    // Empty output and error texts; only the exit code, 86, is checked.
    auto child = job.start(helper(test::child_print, {"", "", "86"}));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child.value().assignment(), JobAssignment::assigned);
    EXPECT_EQ(child.value().wait_for_exit().exit_code, 86);
}

TEST(ProcessJob, AWorkingFolderThatIsMissingIsNamedInTheFailure) {
    ProcessJob job;
    auto request = helper(test::child_print, {"", "", "0"});
    // scratch makes "no-folder" but nothing named "missing" inside it.
    request.working_dir = (scratch("no-folder") / "missing").string();
    auto child = job.start(request);
    ASSERT_FALSE(child);
    // rfind from position 0 checks that the error begins with this text.
    EXPECT_EQ(child.error().rfind("entering the working folder " + *request.working_dir + ": ", 0),
              0u)
        << child.error();
}

TEST(ProcessJob, ItsEndEndsTheChildAndWhatTheChildStarted) {
    const fs::path told = scratch("tree") / "grandchild";
    ProcessJob job;
    auto child = job.start(helper(test::child_tree, {told.string()}));
    ASSERT_TRUE(child) << child.error();
    // child_tree writes the id of the process it starts into the told file.
    ASSERT_TRUE(eventually([&] { return fs::exists(told); }));
    ProcessId grandchild = 0;
    std::ifstream(told) >> grandchild;
    ASSERT_TRUE(test::process_running(grandchild));

    job.end_all();
    ASSERT_TRUE(child.value().ended_within(10s)) << "the child outlived the job";
    child.value().wait_for_exit();
    child.value().wait_until_gone();
    // The grandchild is not this process's child, so nothing here collects its end;
    // process_running counts a zombie as ended, so it still reads as gone.
    EXPECT_TRUE(eventually([&] { return !test::process_running(grandchild); }))
        << "the grandchild outlived the job";
}

TEST(ProcessJob, AChildStartedAfterTheEndIsEndedAtOnce) {
    ProcessJob job;
    job.end_all();
    auto child = job.start(helper(test::child_sleep));
    if (!child) return;             // refusing it is as good
    child.value().wait_for_exit();  // returns: the child does not sleep for ever
}

/// Every way of starting a child gives it the same fresh start, whatever the shell has set up
/// for itself: one setup, shared.
TEST(ChildStart, EveryWayOfStartingGivesAFreshStart) {
    // Spoiled before any child starts, and left so for all three ways below.
    test::spoil_inherited_state();
    const fs::path folder = scratch("fresh-start");
    ProcessJob job;
    struct Case {
        const char* way;
        std::function<bool(const ProcessSpec&)> start;
    };
    const Case cases[] = {
        {"a child with pipes",
         [](const ProcessSpec& request) {
             auto child = start_process(request);
             return child && child.value().wait_for_exit() == 0;
         }},
        {"a child of the job",
         [&](const ProcessSpec& request) {
             auto child = job.start(request);
             return child && child.value().wait_for_exit().exit_code == 0;
         }},
        {"a detached program",
         [](const ProcessSpec& request) { return static_cast<bool>(start_detached(request)); }},
    };
    for (const auto& c : cases) {
        const fs::path report = folder / (std::string(c.way) + ".txt");
        // A detached program is not waited for, so each case waits for its report file; an empty
        // file is a report with no findings.
        ASSERT_TRUE(c.start(helper(test::child_report_start, {report.string()}))) << c.way;
        ASSERT_TRUE(eventually([&] { return fs::exists(report); })) << c.way;
        std::ifstream file(report);
        const std::string found{std::istreambuf_iterator<char>(file), {}};
        EXPECT_EQ(found, "") << c.way;
    }
}

TEST(InputPipe, AWaitGivesUpOnTheEndSignalWhileThePipeIsEmpty) {
    ProcessJob silent_children;
    // child_sleep writes nothing, so its output pipe stays empty.
    auto child = silent_children.start(helper(test::child_sleep));
    ASSERT_TRUE(child) << child.error();
    ProcessJob given_up;
    std::thread ender([&] {
        std::this_thread::sleep_for(100ms);
        given_up.end_all();
    });
    // given_up is a second job; its end_all, from the other thread after 100 ms, sets the signal
    // this wait gives up on.
    EXPECT_FALSE(child.value().stdout_pipe.wait(&given_up.end_signal()));
    ender.join();
    EXPECT_EQ(child.value().stdout_pipe.pending(), 0u);
}

}  // namespace
}  // namespace qyn::os
