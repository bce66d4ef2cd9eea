// The wait before a window loads its page again after the page's web process crashed.
#include "gtk/crash_reload.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace qyn::desktop::gtk {
namespace {

using namespace std::chrono_literals;

// since_last_crash is nullopt for a first crash; previous_delay is the wait chosen the time
// before.
struct CrashCase {
    std::string name;
    std::chrono::milliseconds previous_delay;
    std::optional<std::chrono::steady_clock::duration> since_last_crash;
    std::chrono::milliseconds expected;

    friend void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }
};

// Reading the rows: the wait is 1s with no earlier crash or a distant one (31s), otherwise twice
// the previous wait, capped at 30s. E.g. 16s doubles to 32s, which is held at 30s, and a crash 29s
// after the last one still counts as soon.
const CrashCase crash_cases[] = {
    {"first_crash_waits_the_quiet_second", 0ms, std::nullopt, 1s},
    {"crash_long_after_the_last_waits_the_same", 8s, 31s, 1s},
    {"second_crash_soon_after_waits_twice_as_long", 1s, 2s, 2s},
    {"each_further_crash_waits_twice_as_long", 4s, 10s, 8s},
    {"the_wait_stops_growing_at_its_limit", 16s, 20s, 30s},
    {"at_the_limit_it_stays", 30s, 29s, 30s},
};

class ReloadAfterCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ReloadAfterCrash, WaitsLongerOnlyWhileCrashesFollowEachOther) {
    const CrashCase& c = GetParam();
    // Only the previous wait and the time since the last crash decide the result.
    EXPECT_EQ(reload_delay_after_crash(c.previous_delay, c.since_last_crash), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ReloadAfterCrash, ::testing::ValuesIn(crash_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn::desktop::gtk
