#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "qyn/supervision/milestones.hpp"

namespace qyn {
namespace {

struct LineCase {
    std::string name;
    std::string line;
    std::optional<BootMilestone> milestone;

    friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class MilestoneLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MilestoneLine, IsAcceptedExactlyByTheContract) {
    EXPECT_EQ(parse_milestone_line(GetParam().line), GetParam().milestone);
}

BootMilestone m(std::string step, std::string state, std::optional<std::string> error = {},
                std::optional<std::string> detail = {}) {
    return {std::move(step), std::move(state), std::move(error), std::move(detail)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, MilestoneLine,
    ::testing::Values(
        LineCase{"minimal", R"({"qyn":"boot","step":"db-open","state":"start"})",
                 m("db-open", "start")},
        LineCase{"detail", R"({"qyn":"boot","step":"migrate","state":"ok","detail":"3 applied"})",
                 m("migrate", "ok", std::nullopt, "3 applied")},
        LineCase{"error", R"({"qyn":"boot","step":"listen","state":"fail","error":"in use"})",
                 m("listen", "fail", "in use")},
        LineCase{"whitespace_around", " \t{\"qyn\":\"boot\",\"step\":\"s\",\"state\":\"x\"}  \r",
                 m("s", "x")},
        LineCase{"unknown_state_and_step_kept", R"({"qyn":"boot","step":"later","state":"odd"})",
                 m("later", "odd")},
        LineCase{"other_keys_ignored",
                 R"({"qyn":"boot","step":"s","state":"ok","n":[1,{"a":2}],"o":{"qyn":"x"}})",
                 m("s", "ok")},
        LineCase{"non_string_error_and_detail_absent",
                 R"({"qyn":"boot","step":"s","state":"fail","error":null,"detail":5})",
                 m("s", "fail")},
        LineCase{"duplicate_key_last_wins", R"({"qyn":"boot","step":"a","step":"b","state":"ok"})",
                 m("b", "ok")},
        LineCase{"duplicate_key_last_wins_with_its_type",
                 R"({"qyn":"boot","step":"a","state":"ok","state":5})", std::nullopt},
        LineCase{"duplicate_marker_last_wins",
                 R"({"qyn":"nope","step":"a","state":"ok","qyn":"boot"})", m("a", "ok")},
        LineCase{"marker_case", R"({"qyn":"Boot","step":"s","state":"ok"})", std::nullopt},
        LineCase{"marker_upper", R"({"qyn":"BOOT","step":"s","state":"ok"})", std::nullopt},
        LineCase{"no_marker", R"({"step":"s","state":"ok"})", std::nullopt},
        LineCase{"text_before", R"(x {"qyn":"boot","step":"s","state":"ok"})", std::nullopt},
        LineCase{"text_after", R"({"qyn":"boot","step":"s","state":"ok"} x)", std::nullopt},
        LineCase{"two_values", R"({"qyn":"boot","step":"s","state":"ok"}{})", std::nullopt},
        LineCase{"no_state", R"({"qyn":"boot","step":"s"})", std::nullopt},
        LineCase{"numeric_state", R"({"qyn":"boot","step":"s","state":1})", std::nullopt},
        LineCase{"object_step", R"({"qyn":"boot","step":{},"state":"ok"})", std::nullopt},
        LineCase{"array", R"([{"qyn":"boot","step":"s","state":"ok"}])", std::nullopt},
        LineCase{"malformed", R"({"qyn":"boot","step":"s","state":"ok",})", std::nullopt},
        LineCase{"empty", "", std::nullopt},
        LineCase{"plain_text", "listening on 4200", std::nullopt},
        // Node.js writes the escape of half an emoji for a text it cut inside one.
        LineCase{"lone_high_surrogate_as_replacement_character",
                 R"({"qyn":"boot","step":"migrate","state":"fail","error":"bad \ud83d"})",
                 m("migrate", "fail", "bad \xEF\xBF\xBD")},
        LineCase{"lone_low_surrogate_as_replacement_character",
                 R"({"qyn":"boot","step":"s","state":"ok","detail":"\uDE00 and \ud83d\ud83d"})",
                 m("s", "ok", std::nullopt, "\xEF\xBF\xBD and \xEF\xBF\xBD\xEF\xBF\xBD")},
        LineCase{"surrogate_pair_kept", R"({"qyn":"boot","step":"s","state":"\ud83d\ude00"})",
                 m("s", "\xF0\x9F\x98\x80")},
        LineCase{"escaped_backslash_before_u_is_text",
                 R"({"qyn":"boot","step":"a\\ud83d","state":"ok"})", m("a\\ud83d", "ok")},
        LineCase{"state_of_a_megabyte_cut_to_4_KiB",
                 R"({"qyn":"boot","step":"s","state":")" + std::string(1 << 20, 'x') + R"("})",
                 m("s", std::string(milestone_state_limit, 'x'))}),
    [](const auto& info) { return info.param.name; });

TEST(MilestoneLine, ShortensEveryFieldBetweenTwoCharacters) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string straddling = std::string(510, 'e') + euro + "tail";  // euro on 510..512
    nlohmann::json line = {{"qyn", "boot"},
                           {"step", std::string(600, 'p')},
                           {"state", std::string(4095, 's') + euro},
                           {"error", straddling},
                           {"detail", std::string(600, 'd')}};
    const auto milestone = parse_milestone_line(line.dump());
    ASSERT_TRUE(milestone);
    EXPECT_EQ(milestone->step, std::string(512, 'p'));
    EXPECT_EQ(milestone->state, std::string(4095, 's'));
    EXPECT_EQ(milestone->error, std::string(510, 'e'));
    EXPECT_EQ(milestone->detail, std::string(512, 'd'));
}

TEST(SpawnMilestone, KeepsAnErrorPastBytesThatAreNotUtf8) {
    MilestoneList list;
    record_spawn_milestone(list, "cannot enter /srv/Kasse-\xE4: No such file or directory");
    EXPECT_EQ(list.snapshot(),
              (std::vector{m("spawn", "fail",
                             "cannot enter /srv/Kasse-\xEF\xBF\xBD: No such file or directory")}));
}

TEST(MilestoneList, KeepsTheFirst64OfAnAttempt) {
    MilestoneList list;
    for (int index = 0; index < 70; ++index) list.append(m("s" + std::to_string(index), "ok"));
    const auto kept = list.snapshot();
    ASSERT_EQ(kept.size(), milestones_per_attempt);
    EXPECT_EQ(kept.back().step, "s63");
}

TEST(MilestoneLog, NewAttemptEmptiesTheListAndRemembersItsLastFailure) {
    MilestoneLog log;
    EXPECT_TRUE(log.read().empty());

    auto first = log.begin_attempt();
    record_spawn_milestone(*first, std::nullopt);
    read_milestone_line(R"({"qyn":"boot","step":"db-open","state":"fail","error":"locked"})",
                        *first);
    read_milestone_line(R"({"qyn":"boot","step":"startup","state":"fail","error":"gave up"})",
                        *first);
    EXPECT_EQ(log.read().size(), 3u);

    auto second = log.begin_attempt();
    // Only in the moment before the new attempt's own "spawn" does the old failure show.
    EXPECT_EQ(log.read(), (std::vector{m("startup", "fail", "gave up")}));
    record_spawn_milestone(*second, "No such file or directory (os error 2)");
    EXPECT_EQ(log.read(),
              (std::vector{m("spawn", "fail", "No such file or directory (os error 2)")}));

    // A reader of the first attempt that still runs appends where nobody looks.
    read_milestone_line(R"({"qyn":"boot","step":"late","state":"ok"})", *first);
    EXPECT_EQ(log.read().size(), 1u);

    log.begin_attempt();
    EXPECT_EQ(log.read(),
              (std::vector{m("spawn", "fail", "No such file or directory (os error 2)")}));
}

TEST(MilestonesJson, WritesFourKeysInOrderWithNulls) {
    const auto json =
        milestones_to_json({m("spawn", "ok"), m("migrate", "ok", std::nullopt, "2 applied")});
    EXPECT_EQ(json.dump(), R"([{"step":"spawn","state":"ok","error":null,"detail":null},)"
                           R"({"step":"migrate","state":"ok","error":null,"detail":"2 applied"}])");
}

}  // namespace
}  // namespace qyn
