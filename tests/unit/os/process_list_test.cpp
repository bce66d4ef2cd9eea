// The system's list of processes, read with real processes: this one, and children started
// from copies of the test binary whose names hold what trips a reader of the list up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "process_support.hpp"
#include "qyn/base/system.hpp"
#include "qyn/os/process.hpp"
#include "qyn/os/process_list.hpp"

namespace qyn::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

std::optional<ProcessEntry> listed(ProcessId id, ProcessDetails details) {
    auto processes = list_processes(details);
    EXPECT_TRUE(processes) << processes.error();
    if (!processes) return std::nullopt;
    const auto found = std::ranges::find(processes.value(), id, &ProcessEntry::id);
    if (found == processes.value().end()) return std::nullopt;
    return *found;
}

bool same_file(const fs::path& one, const fs::path& other) {
    std::error_code error;
    return fs::equivalent(one, other, error);
}

TEST(ProcessList, ListsThisProcessWithItsSessionAndProgram) {
    const auto self = listed(test::this_process(), ProcessDetails::family_and_executable);
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->ended);
    EXPECT_EQ(self->session, test::session_of(test::this_process()));
    EXPECT_TRUE(same_file(self->executable, executable_path().value()))
        << self->executable.string();

    EXPECT_TRUE(listed(test::this_process(), ProcessDetails::family)->executable.empty())
        << "the program is read only when asked for";
    const auto found = find_process(test::this_process());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->parent, self->parent);
    EXPECT_EQ(found->session, self->session);
}

/// Ends the child when the test leaves early, so that none is left sleeping.
class EndsWithTheTest {
   public:
    explicit EndsWithTheTest(ProcessId id) : id_(id) {}
    ~EndsWithTheTest() {
        if (id_ != 0) test::kill_process(id_);
    }
    void collected() { id_ = 0; }

   private:
    ProcessId id_;
};

// The system may show a process's name in parentheses before the fields that follow it: a
// name with ")" and spaces of its own must not shift them.
struct Named {
    std::string name;
    std::string label;
};

void PrintTo(const Named& named, std::ostream* out) {
    *out << '"' << named.name << '"';
}

class ProcessNamed : public testing::TestWithParam<Named> {};

TEST_P(ProcessNamed, IsListedWithItsParentSessionAndProgramUntilItsEndIsCollected) {
    // A folder of this test process's own: the cases run side by side in processes of
    // their own, and each clears its folder first.
    const fs::path folder =
        fs::temp_directory_path() / ("qyn-os-tests-process-list-" + GetParam().label + "-" +
                                     std::to_string(test::this_process()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path test_binary = executable_path().value();
    const fs::path program = folder / (GetParam().name + test_binary.extension().string());
    fs::copy_file(test_binary, program);

    auto started = start_process({program.string(), {std::string(test::child_sleep)}, {}, {}});
    ASSERT_TRUE(started) << started.error();
    std::optional<ChildProcess> child(std::move(started).value());
    const ProcessId id = child->id();
    EndsWithTheTest ends(id);

    const auto entry = listed(id, ProcessDetails::family_and_executable);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->parent, test::this_process());
    EXPECT_EQ(entry->session, test::session_of(id));
    EXPECT_FALSE(entry->ended);
    EXPECT_TRUE(same_file(entry->executable, program)) << entry->executable.string();
    const auto found = find_process(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->parent, test::this_process());
    EXPECT_EQ(found->session, entry->session);
    EXPECT_FALSE(found->ended);

    test::kill_process(id);
    if (test::lists_uncollected_ends) {
        EXPECT_TRUE(eventually([&] {
            const auto dead = find_process(id);
            return dead && dead->ended;
        })) << "a child whose end is not collected yet is listed as ended";
        const auto dead = listed(id, ProcessDetails::family);
        ASSERT_TRUE(dead);
        EXPECT_TRUE(dead->ended);
        EXPECT_EQ(dead->parent, test::this_process());
    }
    child->wait_for_exit();
    child.reset();
    ends.collected();
    EXPECT_TRUE(eventually([&] { return !find_process(id); }));
    EXPECT_FALSE(listed(id, ProcessDetails::family));
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Names, ProcessNamed,
                         testing::Values(Named{"sleeper", "Plain"},
                                         Named{"a) (b", "ParenthesesAndSpace"},
                                         Named{") Z 1 1 1", "FieldsAfterAParenthesis"},
                                         Named{"(x) R 2", "FieldsThatStopShort"}),
                         [](const testing::TestParamInfo<Named>& named) {
                             return named.param.label;
                         });

}  // namespace
}  // namespace qyn::os
