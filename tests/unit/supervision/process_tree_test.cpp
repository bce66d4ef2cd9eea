// Every process the server ever started is gone, and reaped, once the supervisor stops or the
// shell is killed, however the process daemonised: in its own session while its parent still
// runs, setsid after its parent has ended, a double fork, a detached Node.js child.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;
using test::eventually;

struct TreeCase {
    std::string name;
    /// The server's script; "$D" is a folder for the pid files. A script that exits with 86
    /// runs again, and then only sleeps.
    std::string script;
    /// Pid files the tree writes; each process must be gone afterwards.
    std::vector<std::string> processes;
    /// Those of them that leave their parent's session: ended only once they have.
    std::vector<std::string> own_sessions;

    friend void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }
};

const std::string second_run_sleeps = R"([ -e "$D/ran" ] && exec sleep 600; : > "$D/ran"; )";

const TreeCase tree_cases[] = {
    {"children_while_the_server_runs",
     R"(sleep 600 & echo $! > "$D/in_group"
        setsid sleep 600 & echo $! > "$D/in_own_session"
        sh -c 'sleep 600 & echo $! > "$D/orphan"; exit 0'
        echo $$ > "$D/server"; wait)",
     {"server", "in_group", "in_own_session", "orphan"},
     {"in_own_session"}},
    {"setsid_after_the_parent_ended",
     second_run_sleeps + R"((sleep 0.2; exec setsid sleep 600) & echo $! > "$D/escaped"; exit 86)",
     {"escaped"},
     {"escaped"}},
    {"double_fork",
     R"(( (exec setsid sleep 600) & echo $! > "$D/escaped" ); exec sleep 600)",
     {"escaped"},
     {"escaped"}},
    {"detached_node_child",
     second_run_sleeps + "exec '" + std::string(QYN_TEST_NODE) + R"js(' -e '
        const { spawn } = require("node:child_process");
        const helper = spawn(process.execPath, ["-e", "setInterval(() => {}, 1 << 30)"],
                             { detached: true, stdio: "ignore" });
        helper.unref();
        require("node:fs").writeFileSync(process.env.D + "/escaped", helper.pid + "\n");
        process.exit(86);')js",
     {"escaped"},
     {"escaped"}},
};

class ProcessTree : public ::testing::TestWithParam<TreeCase> {
   protected:
    fs::path work = test::fresh_folder("tree");

    std::string script() const {
        return "D='" + work.string() + "'; export D\n" + GetParam().script;
    }

    /// Waits until the tree has formed and its escapes have happened; the pids.
    std::vector<pid_t> grown_tree() const {
        std::vector<pid_t> pids;
        for (const auto& name : GetParam().processes) {
            const pid_t pid = test::wait_for_pid_file(work / name);
            EXPECT_TRUE(test::process_alive(pid)) << name;
            pids.push_back(pid);
        }
        for (const auto& name : GetParam().own_sessions) {
            const pid_t pid = test::wait_for_pid_file(work / name);
            EXPECT_TRUE(eventually([&] { return test::session_of(pid) == pid; })) << name;
        }
        return pids;
    }
};

TEST_P(ProcessTree, IsGoneAfterStop) {
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    supervisor.hand_over_plan({"/bin/sh", {"-c", script()}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    const std::vector<pid_t> tree = grown_tree();

    supervisor.stop();

    for (std::size_t at = 0; at < tree.size(); ++at) {
        EXPECT_FALSE(test::process_exists(tree[at])) << GetParam().processes[at];
    }
    EXPECT_EQ(test::child_processes(), 0) << "keepers, a spare one included, are gone too";
}

TEST_P(ProcessTree, IsGoneAfterTheShellIsKilled) {
    test::PlayedShell shell(test::unique_identifier(), script());
    const std::vector<pid_t> tree = grown_tree();

    shell.kill();

    for (std::size_t at = 0; at < tree.size(); ++at) {
        EXPECT_TRUE(eventually([&] { return !test::process_exists(tree[at]); }))
            << GetParam().processes[at];
    }
    EXPECT_EQ(test::zombie_children(), 0);
}

INSTANTIATE_TEST_SUITE_P(Daemonising, ProcessTree, ::testing::ValuesIn(tree_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn
