// A server's keeper can be lost (SIGKILL, as the out-of-memory killer does) or stopped
// (SIGSTOP, or stuck in the kernel). Either way the shell ends the server's tree itself: the
// server's port is free again for the next start, a stop and the shell's exit keep their
// deadline, and nothing is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;
using test::eventually;

/// A port of this test process's own; the tests run in a private network namespace.
int server_port() {
    return 20000 + ::getpid() % 20000;
}

/// A server that binds the port, as the shop server does: /bin/sh leaves a helper in its
/// session and a daemon in a session of its own, then becomes Node.js, which listens. Its n-th
/// run writes its pid to "server<n>", the helper's to "helper<n>", the daemon's to "daemon<n>"
/// and, once it listens, its pid to "listening<n>". The first run
/// waits for the file "listen" before it listens when HOLD is set, and exits with 86 once the
/// file "restart" is there. A run that finds the port taken says "listen failed" and exits.
std::string port_server(const fs::path& folder, bool hold_first_run) {
    const std::string node_script = R"js(
        const fs = require("node:fs"), net = require("node:net");
        const D = process.env.D, run = process.env.RUN;
        const server = net.createServer((socket) => socket.end());
        server.on("error", (error) => { console.log("listen failed " + error.code); process.exit(1); });
        const listen = () => server.listen(Number(process.env.PORT), "127.0.0.1", () => {
            console.log(JSON.stringify({ qyn: "boot", step: "listen", state: "ok" }));
            fs.writeFileSync(D + "/listening" + run, process.pid + "\n");
        });
        const once_there = (file, then) => {
            const timer = setInterval(() => {
                if (fs.existsSync(D + "/" + file)) { clearInterval(timer); then(); }
            }, 20);
        };
        if (run === "1" && process.env.HOLD) once_there("listen", listen); else listen();
        if (run === "1") once_there("restart", () => process.exit(86));)js";
    return "D='" + folder.string() + "' PORT=" + std::to_string(server_port()) +
           (hold_first_run ? " HOLD=1" : "") + R"(; export D PORT HOLD
        n=$(cat "$D/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$D/count"; RUN=$n
        export RUN; sleep 600 & echo $! > "$D/helper$n"; echo $$ > "$D/server$n"
        setsid sleep 600 & echo $! > "$D/daemon$n"
        exec ')" +
           std::string(QYN_TEST_NODE) + "' -e '" + node_script + "'";
}

/// A supervisor of the port server in a folder of its own.
struct PortServer {
    explicit PortServer(bool hold_first_run = false) {
        supervisor->hand_over_plan(
            {"/bin/sh", {"-c", port_server(work, hold_first_run)}, {}, work.string()});
        supervisor->connect(app, app.context().identifier);
    }
    ~PortServer() {
        if (supervisor) supervisor->stop();
    }

    pid_t pid_of(const std::string& file) const { return test::wait_for_pid_file(work / file); }
    std::string log() const { return test::read_file(test::log_of(identifier)); }

    std::string identifier = test::unique_identifier();
    test::RecordingApp app{identifier};
    fs::path work = test::fresh_folder("port-server");
    std::unique_ptr<ServerSupervisor> supervisor =
        std::make_unique<ServerSupervisor>(test::quick_policy);
};

/// The first run's tree is gone, and the second run listens on the same port.
void expect_first_tree_gone_and_second_run_listening(const PortServer& server, pid_t first,
                                                     std::vector<pid_t> others) {
    EXPECT_TRUE(eventually([&] { return !test::process_exists(first); })) << "the server";
    for (const pid_t other : others) {
        EXPECT_TRUE(eventually([&] { return !test::process_exists(other); }))
            << "its helper or daemon";
    }
    const pid_t second = server.pid_of("listening2");
    EXPECT_TRUE(test::process_alive(second));
    EXPECT_EQ(server.log().find("listen failed"), std::string::npos) << server.log();
}

enum class KeeperKilled { before_its_servers_start, during_its_servers_start, after_it };

void PrintTo(KeeperKilled when, std::ostream* out) {
    static const char* const names[] = {"before_its_servers_start", "during_its_servers_start",
                                        "after_it"};
    *out << names[static_cast<int>(when)];
}

class KeeperKilledTest : public ::testing::TestWithParam<KeeperKilled> {};

TEST_P(KeeperKilledTest, TheShellEndsTheTreeAndTheNextStartListens) {
    const KeeperKilled when = GetParam();
    PortServer server(when == KeeperKilled::during_its_servers_start);
    const pid_t first = server.pid_of("server1");
    const std::vector<pid_t> others{server.pid_of("helper1"), server.pid_of("daemon1")};

    switch (when) {
        case KeeperKilled::before_its_servers_start: {
            // The spare keeper holds the next start: it is lost before it starts anything.
            server.pid_of("listening1");
            const pid_t spare = test::spare_keeper();
            ASSERT_GT(spare, 0);
            ::kill(spare, SIGKILL);
            test::write_file(server.work / "restart", "");
            break;
        }
        case KeeperKilled::during_its_servers_start:
            ::kill(test::parent_of(first), SIGKILL);  // the server has not listened yet
            test::write_file(server.work / "listen", "");
            break;
        case KeeperKilled::after_it:
            server.pid_of("listening1");
            ::kill(test::parent_of(first), SIGKILL);
            break;
    }

    // A server that ends by itself leaves its helper and daemon to its keeper until the stop.
    expect_first_tree_gone_and_second_run_listening(
        server, first,
        when == KeeperKilled::before_its_servers_start ? std::vector<pid_t>{} : others);
    if (when != KeeperKilled::before_its_servers_start) {
        // The end is told, though nobody could say how the server ended.
        EXPECT_TRUE(std::regex_search(
            server.log(),
            std::regex(R"(\n--- exit [0-9 :-]+ UTC code=unknown next=back-off )" +
                       std::to_string(test::quick_backoff.first_delay_ms) + " ms ---\n")))
            << server.log();
    }
    server.supervisor->stop();
    EXPECT_EQ(test::child_processes(), 0) << "nothing is left running";
}

INSTANTIATE_TEST_SUITE_P(Lost, KeeperKilledTest,
                         ::testing::Values(KeeperKilled::before_its_servers_start,
                                           KeeperKilled::during_its_servers_start,
                                           KeeperKilled::after_it),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

enum class KeeperStopped { before_a_stop, before_the_shells_exit };

void PrintTo(KeeperStopped when, std::ostream* out) {
    *out << (when == KeeperStopped::before_a_stop ? "before_a_stop" : "before_the_shells_exit");
}

class KeeperStoppedTest : public ::testing::TestWithParam<KeeperStopped> {};

TEST_P(KeeperStoppedTest, TheStopMeetsItsDeadlineAndTheNextStartListens) {
    auto server = std::make_unique<PortServer>();
    const pid_t first = server->pid_of("listening1");
    const pid_t helper = server->pid_of("helper1");
    const pid_t daemon = server->pid_of("daemon1");
    const pid_t keeper = test::parent_of(first);
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return test::process_state(keeper) == 'T'; }));

    // The exit hook stops the supervisor; destroying it stops it as well.
    std::atomic<bool> returned{false};
    std::thread stopping([&] {
        if (GetParam() == KeeperStopped::before_a_stop) {
            server->supervisor->stop();
        } else {
            server->supervisor.reset();
        }
        returned = true;
    });
    const bool in_time = eventually([&] { return returned.load(); }, std::chrono::seconds(30));
    if (!in_time) ::kill(keeper, SIGCONT);  // let it go, or the test would wait for ever
    stopping.join();
    EXPECT_TRUE(in_time) << "the stop waited for the stopped keeper";

    EXPECT_FALSE(test::process_exists(first)) << "the server";
    EXPECT_FALSE(test::process_exists(helper)) << "its helper";
    EXPECT_FALSE(test::process_exists(daemon)) << "its daemon";
    EXPECT_FALSE(test::process_exists(keeper)) << "the keeper";
    EXPECT_EQ(test::child_processes(), 0);

    // The port is free: a new start listens at once.
    server = std::make_unique<PortServer>();
    EXPECT_TRUE(test::process_alive(server->pid_of("listening1")));
    EXPECT_EQ(server->log().find("listen failed"), std::string::npos) << server->log();
    server.reset();
    EXPECT_EQ(test::child_processes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stopped, KeeperStoppedTest,
                         ::testing::Values(KeeperStopped::before_a_stop,
                                           KeeperStopped::before_the_shells_exit),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace qyn
