// The tv role's command line: --fullscreen, and a clear word for anything else.
#include "qyn/shell/start_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qyn {
namespace {

// One table row: an empty fullscreen means the arguments must be refused, and then error holds the
// exact message expected.
struct OptionsCase {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<bool> fullscreen;  // nothing: refused
    std::string error = "";
};

class TvStartOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(TvStartOptions, AreRead) {
    const auto& c = GetParam();
    const auto read = read_tv_start_options(c.arguments);
    // Success must match whether a fullscreen value is expected, and a surprise failure prints its
    // message.
    ASSERT_EQ(read.ok(), c.fullscreen.has_value()) << (read.ok() ? "" : read.error());
    if (read.ok()) {
        EXPECT_EQ(read.value().fullscreen, *c.fullscreen);
    } else {
        EXPECT_EQ(read.error(), c.error);
    }
}

// Repeating --fullscreen is accepted, while any other word is refused, even after a valid option,
// and quoted in the message.
const OptionsCase options_cases[] = {
    {"none", {}, false},
    {"fullscreen", {"--fullscreen"}, true},
    {"fullscreen_twice", {"--fullscreen", "--fullscreen"}, true},
    {"unknown_option",
     {"--fullscreen", "--kiosk"},
     std::nullopt,
     "unknown option \"--kiosk\"; qyn-tv takes only --fullscreen"},
    {"a_misspelling",
     {"--full-screen"},
     std::nullopt,
     "unknown option \"--full-screen\"; qyn-tv takes only --fullscreen"},
};

// Each row's name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, TvStartOptions, ::testing::ValuesIn(options_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn
