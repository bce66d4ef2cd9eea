// Figures for the supervisor. The binary is also its own child: "--restarting-child" prints
// its start time and exits with the restart code; "--chatty-child" floods its output.
//
// Standard output carries the children's echoed lines (send it to /dev/null); the figures
// are printed on standard error.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "null_app.hpp"
#include "qyn/base/workers.hpp"
#include "qyn/os/process.hpp"
#include "qyn/supervision/output_log.hpp"
#include "qyn/supervision/supervisor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// ---- children -------------------------------------------------------------------------------

const char* const listen_milestone = R"({"qyn":"boot","step":"listen","state":"ok"})";

/// Prints "start <ns>" first and the milestone of a server that listens (the supervisor restarts
/// at once only a server that got that far, after five in a row that did not), then "exit <ns>"
/// just before it exits 86; the last run exits 0.
[[noreturn]] void restarting_child(const char* counter_file, int runs) {
    std::printf("start %lld\n%s\n", static_cast<long long>(monotonic_ns()), listen_milestone);
    int count = 0;
    if (std::FILE* file = std::fopen(counter_file, "r")) {
        if (std::fscanf(file, "%d", &count) != 1) count = 0;
        std::fclose(file);
    }
    ++count;
    if (std::FILE* file = std::fopen(counter_file, "w")) {
        std::fprintf(file, "%d", count);
        std::fclose(file);
    }
    std::printf("exit %lld\n", static_cast<long long>(monotonic_ns()));
    std::fflush(stdout);
    std::_Exit(count >= runs ? 0 : qyn::restart_exit_code);
}

/// Writes the given number of 100-byte lines as fast as it can.
[[noreturn]] void chatty_child(long lines) {
    std::string line(99, 'c');
    line.push_back('\n');
    std::string block;
    for (int i = 0; i < 1000; ++i) block += line;
    for (long written = 0; written < lines; written += 1000) {
        if (::write(STDOUT_FILENO, block.data(), block.size()) < 0) break;
    }
    std::_Exit(0);
}

// ---- figures --------------------------------------------------------------------------------

struct Summary {
    double median = 0, p90 = 0, max = 0;
};

Summary summarize(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    return {values[values.size() / 2], values[values.size() * 9 / 10], values.back()};
}

/// The same child as restarting_child, in Node.js: what a shop's restart costs with its runtime.
/// process.hrtime reads the same monotonic clock.
const char* node_restarting_child = R"(
const fs = require("fs");
console.log(`start ${process.hrtime.bigint()}`);
console.log('{"qyn":"boot","step":"listen","state":"ok"}');
let count = 0;
try { count = Number(fs.readFileSync(process.argv[1], "utf8")) || 0; } catch {}
fs.writeFileSync(process.argv[1], String(++count));
console.log(`exit ${process.hrtime.bigint()}`);
process.exitCode = count >= Number(process.argv[2]) ? 0 : 86;
)";

void restart_latency(const std::string& label, qyn::LaunchPlan plan,
                     const std::string& identifier) {
    qyn::desktop::Context context;
    context.identifier = identifier;
    qyn::testing_support::NullApp app(context);
    qyn::ServerSupervisor supervisor;
    supervisor.hand_over_plan(std::move(plan));
    supervisor.connect(app, app.context().identifier);
    while (supervisor.status() != qyn::SupervisorStatus::stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    supervisor.stop();  // returns once the last readers have finished

    // Pair every "exit" line with the next "start" line in the log (one child at a time writes
    // them; the supervisor's own lines begin with "---").
    const fs::path log =
        fs::path(std::getenv("XDG_DATA_HOME")) / identifier / "logs" / "server-output.log";
    std::ifstream file(log);
    std::string line;
    long long last_exit = -1;
    std::vector<double> latencies_ms;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string word;
        long long value = 0;
        if (!(words >> word >> value) || (word != "start" && word != "exit")) continue;
        if (word == "exit") last_exit = value;
        if (word == "start" && last_exit >= 0) {
            latencies_ms.push_back(static_cast<double>(value - last_exit) / 1e6);
            last_exit = -1;
        }
    }
    const Summary summary = summarize(latencies_ms);
    std::fprintf(stderr,
                 "restart latency after exit 86 (child exit to next child's first line), %s, %zu "
                 "restarts: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                 label.c_str(), latencies_ms.size(), summary.median, summary.p90, summary.max);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void log_throughput(const fs::path& scratch, const std::string& self, long lines) {
    const double megabytes = static_cast<double>(lines) * 100 / 1e6;

    // The shell's path: two readers, the line splitter, UTF-8 decoding, the echo, the log
    // writer with its rotations.
    const auto started = Clock::now();
    auto child =
        qyn::os::start_process({self, {"--chatty-child", std::to_string(lines)}, {}, std::nullopt});
    if (!child) {
        std::fprintf(stderr, "chatty child: %s\n", child.error().c_str());
        return;
    }
    auto writer = std::make_shared<qyn::SharedOutputWriter>();
    writer->writer = qyn::OutputLogWriter::open(scratch / "logs" / "server-output.log");
    qyn::Workers readers;
    qyn::start_output_readers(readers, std::move(child.value().stdout_pipe),
                              std::move(child.value().stderr_pipe), std::move(writer),
                              std::make_shared<qyn::MilestoneList>());
    child.value().wait_for_exit();
    readers.close_and_join();
    const double shell_seconds = seconds_since(started);

    // cat writing the same bytes to a file.
    const auto cat_started = Clock::now();
    const std::string command = "'" + self + "' --chatty-child " + std::to_string(lines) +
                                " | cat > '" + (scratch / "cat-output").string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cat pipeline failed\n");
    const double cat_seconds = seconds_since(cat_started);

    std::fprintf(stderr,
                 "log throughput of a chatty child (%.0f MB in 100-byte lines): shell %.1f MB/s "
                 "(%.2f s), cat to a file %.1f MB/s (%.2f s)\n",
                 megabytes, megabytes / shell_seconds, shell_seconds, megabytes / cat_seconds,
                 cat_seconds);
}

void tail_read(const fs::path& scratch) {
    const fs::path log = scratch / "full.log";
    {
        std::ofstream file(log, std::ios::binary);
        std::string line(99, 't');
        line.push_back('\n');
        for (std::uint64_t written = 0; written + line.size() < qyn::output_log_limit;
             written += line.size()) {
            file << line;
        }
    }
    for (std::size_t budget : {qyn::page_tail_bytes, std::size_t{65536}}) {
        constexpr int rounds = 2000;
        std::size_t total = 0;
        const auto started = Clock::now();
        for (int round = 0; round < rounds; ++round)
            total += qyn::read_output_tail(log, budget).size();
        const double micros = seconds_since(started) * 1e6 / rounds;
        std::fprintf(stderr,
                     "tail read of a full 5 MiB log, budget %zu: %.1f us per read (%zu bytes)\n",
                     budget, micros, total / rounds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--restarting-child")
        restarting_child(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--chatty-child") chatty_child(std::atol(argv[2]));

    char scratch_template[] = "/tmp/qyn-supervisor-bench-XXXXXX";
    const fs::path scratch = ::mkdtemp(scratch_template);
    ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const std::string runs = "500";
    restart_latency("C++ child",
                    {self,
                     {"--restarting-child", (scratch / "count-cpp").string(), runs},
                     {},
                     scratch.string()},
                    "app.qyn.bench.restart-cpp");
    restart_latency("Node.js child",
                    {QYN_BENCH_NODE,
                     {"-e", node_restarting_child, (scratch / "count-node").string(), "200"},
                     {},
                     scratch.string()},
                    "app.qyn.bench.restart-node");
    log_throughput(scratch, self, 1000000);
    tail_read(scratch);
    fs::remove_all(scratch);
    return 0;
}
