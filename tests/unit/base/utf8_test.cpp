#include "qyn/base/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qyn {
namespace {

struct Utf8Case {
    std::string name;
    std::string bytes;
    std::string text;

    friend void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }
};

class LossyDecoding : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(LossyDecoding, ReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

// Every reader of untrusted bytes goes through the same decoder, so the same bytes read as the
// same text in the output log, a download's name and a banner.
TEST_P(LossyDecoding, ScalarsAndValidityAgreeWithTheText) {
    EXPECT_EQ(encode_utf8(utf8_scalars(GetParam().bytes)), GetParam().text);
    EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().text);
}

const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(Table, LossyDecoding,
                         ::testing::Values(Utf8Case{"ascii", "plain", "plain"},
                                           Utf8Case{"valid_multibyte",
                                                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                                           Utf8Case{"lone_continuation", "a\x80z", "a" + R + "z"},
                                           Utf8Case{"ff_fe", "\xFF\xFE", R + R},
                                           Utf8Case{"truncated_at_end", "ab\xE2\x82", "ab" + R},
                                           Utf8Case{"truncated_inside", "\xE2\x82z", R + "z"},
                                           Utf8Case{"overlong", "\xC0\xAF", R + R},
                                           Utf8Case{"overlong_three", "\xE0\x80\xAF", R + R + R},
                                           Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R},
                                           Utf8Case{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                                           Utf8Case{"four_cut_by_ascii",
                                                    "\xF0\x9F\x98"
                                                    "a",
                                                    R + "a"}),
                         [](const auto& info) { return info.param.name; });

TEST(ShortenUtf8, CutsBeforeACharacterThatStraddlesTheLimit) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(shorten_utf8("abc", 3), "abc");
    EXPECT_EQ(shorten_utf8("abcd", 3), "abc");
    EXPECT_EQ(shorten_utf8("a" + euro, 3), "a");
    EXPECT_EQ(shorten_utf8("a" + euro, 4), "a" + euro);
    EXPECT_EQ(shorten_utf8(euro + euro, 5), euro);
}

TEST(EncodeUtf8, WritesWhatIsNoScalarValueAsTheReplacementCharacter) {
    EXPECT_EQ(encode_utf8(U"a\U0001F600"), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qyn
