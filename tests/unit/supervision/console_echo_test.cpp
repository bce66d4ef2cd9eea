// The server's output is echoed to the shell's own console, but a console nobody reads, or a
// terminal whose output is stopped (Ctrl+S), holds back neither the log nor the server. The
// console's open file description may be shared with other processes (a terminal, a
// launcher's pipe), so the shell must not make it non-blocking for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "qyn/base/unique_fd.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

/// The descriptor the shell gets as its standard output and error, and its other end, which
/// nobody reads.
struct Console {
    UniqueFd shell_side;
    UniqueFd other_side;
};

Console unread_pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {UniqueFd(ends[1]), UniqueFd(ends[0])};
}

Console stopped_terminal() {
    int controller = -1;
    int terminal = -1;
    EXPECT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(::tcflow(terminal, TCOOFF), 0);  // what Ctrl+S does
    return {UniqueFd(terminal), UniqueFd(controller)};
}

struct ConsoleCase {
    std::string name;
    std::function<Console()> make;

    friend void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }
};

class ConsoleNobodyReads : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleNobodyReads, HoldsBackNeitherTheLogNorTheServer) {
    const Console console = GetParam().make();
    const fs::path work = test::fresh_folder("console");
    const std::string identifier = test::unique_identifier();
    const std::string milestone = R"({"qyn":"boot","step":"listen","state":"ok"})";
    // About 200 KiB, more than a pipe or a terminal holds.
    test::PlayedShell shell(identifier,
                            "i=0; while [ $i -lt 4000 ]; do "
                            "echo line-$i-of-a-server-that-talks-a-lot-on-its-console; "
                            "i=$((i+1)); done\necho '" +
                                milestone + "'; : > '" + (work / "done").string() +
                                "'; exec sleep 600",
                            console.shell_side.get());

    EXPECT_TRUE(test::eventually([&] { return fs::exists(work / "done"); }))
        << "the server was held back";
    EXPECT_TRUE(test::eventually([&] {
        const auto lines = test::lines_of(test::read_file(test::log_of(identifier)));
        return std::find(lines.begin(), lines.end(), milestone) != lines.end();
    })) << "the log was held back";
    EXPECT_EQ(::fcntl(console.shell_side.get(), F_GETFL) & O_NONBLOCK, 0)
        << "the shared description was made non-blocking";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleNobodyReads,
                         ::testing::Values(ConsoleCase{"pipe", unread_pipe},
                                           ConsoleCase{"stopped_terminal", stopped_terminal}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn
