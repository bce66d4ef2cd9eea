// When the server's tree cannot be tied to the job, the log says so after the start banner and
// the server runs all the same: without a keeper, or with a keeper that cannot hold what
// leaves the server's session.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>

#include "qyn/supervision/output_log.hpp"
#include "qyn/supervision/supervisor.hpp"
#include "support.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;

/// Supervises a server that prints one line and writes its pid; the pid once it runs.
pid_t start_server(ServerSupervisor& supervisor, test::RecordingApp& app, const fs::path& work) {
    supervisor.hand_over_plan(
        {"/bin/sh", {"-c", "echo hello; echo $$ > pid; exec sleep 600"}, {}, work.string()});
    supervisor.connect(app, app.context().identifier);
    return test::wait_for_pid_file(work / "pid");
}

/// The log's lines once the start banner, the note and the server's line are all there.
std::vector<std::string> log_with_note(const std::string& identifier, std::string_view note) {
    std::vector<std::string> lines;
    test::eventually([&] {
        lines = test::lines_of(test::read_file(test::log_of(identifier)));
        return std::find(lines.begin(), lines.end(), note) != lines.end() &&
               std::find(lines.begin(), lines.end(), "hello") != lines.end();
    });
    return lines;
}

TEST(JobNote, WithoutAKeeperTheServerRunsOnItsOwn) {
    const fs::path work = test::fresh_folder("no-keeper");
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor(work / "qyn-server-keeper");  // not there
    const pid_t server = start_server(supervisor, app, work);
    EXPECT_EQ(supervisor.status(), SupervisorStatus::running);

    const auto lines = log_with_note(app.context().identifier, job_unavailable_note);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("--- spawn 2")) << lines[0];

    supervisor.stop();  // its session is what stop can reach
    EXPECT_FALSE(test::process_exists(server));
}

/// Makes PR_SET_CHILD_SUBREAPER fail with EPERM in this process and every process it starts.
void forbid_subreapers() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_CHILD_SUBREAPER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::_Exit(2);
    }
}

void note_from_a_keeper_without_subreaper() {
    forbid_subreapers();
    const fs::path work = test::fresh_folder("no-subreaper");
    test::RecordingApp app(test::unique_identifier());
    ServerSupervisor supervisor;
    const pid_t server = start_server(supervisor, app, work);
    const auto lines = log_with_note(app.context().identifier, job_assign_failed_note);
    supervisor.stop();
    const bool noted =
        lines.size() == 3 && lines[0].starts_with("--- spawn 2") && !test::process_exists(server);
    fs::remove_all(std::getenv("QYN_TEST_SCRATCH"));  // main never gets to it
    std::_Exit(noted ? 0 : 1);
}

TEST(JobNote, FollowsTheStartBannerWhenTheKeeperCannotHoldTheTree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(note_from_a_keeper_without_subreaper(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qyn
