// The address rules the menus and the TV window decide by, against what a browser would make
// of the same text.
#include <gtest/gtest.h>

#include "qyn/base/url.hpp"

namespace qyn {
namespace {

struct ParseCase {
    std::string input;
    std::optional<std::string> serialized;  // nothing: the address does not parse
};

void PrintTo(const ParseCase& parse, std::ostream* out) {
    *out << '"' << parse.input << '"';
}

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, MatchesWhatABrowserMakesOfIt) {
    const auto& [input, expected] = GetParam();
    auto url = parse_url(input);
    ASSERT_EQ(url.has_value(), expected.has_value()) << input;
    if (url) EXPECT_EQ(url->serialize(), *expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlParse,
    ::testing::Values(
        ParseCase{"http://127.0.0.1:4200/tv", "http://127.0.0.1:4200/tv"},
        ParseCase{"HTTP://Shop.Example:80/Admin", "http://shop.example/Admin"},
        ParseCase{"https://shop.example:443", "https://shop.example/"},
        ParseCase{"  http://host:4200/tv\t", "http://host:4200/tv"},
        ParseCase{"http://host:4200 /tv", std::nullopt},
        ParseCase{"http://host:70000/", std::nullopt}, ParseCase{"http://host:42a0/", std::nullopt},
        ParseCase{"http:///tv", "http://tv/"}, ParseCase{"http://:4200/tv", std::nullopt},
        ParseCase{"http://ho st/", std::nullopt}, ParseCase{"192.168.1.50:4200/tv", std::nullopt},
        ParseCase{"not a url", std::nullopt}, ParseCase{"", std::nullopt},
        ParseCase{"http://1.2.3.256/", std::nullopt},
        ParseCase{"http://0x7f.1/", "http://127.0.0.1/"},
        ParseCase{"http://[::1]:4200/tv", "http://[::1]:4200/tv"},
        ParseCase{"http://host/a/./b/../tv", "http://host/a/tv"},
        ParseCase{"http://host/admin/%2e%2E/tv", "http://host/tv"},
        ParseCase{"http:\\\\host\\tv", "http://host/tv"},
        ParseCase{"http://user:pw@host/x?q=1#f", "http://user:pw@host/x?q=1#f"},
        ParseCase{"qyn://localhost/#technician", "qyn://localhost/#technician"},
        ParseCase{"about:blank", "about:blank"},
        ParseCase{"http://host/a b", "http://host/a%20b"}));

TEST(FormFields, DecodeLikeAnHtmlForm) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_fields("a=1&&b&c=x+y%21&=v&d=1=2"),
              (Fields{{"a", "1"}, {"b", ""}, {"c", "x y!"}, {"", "v"}, {"d", "1=2"}}));
    EXPECT_EQ(parse_form_fields(""), Fields{});
    EXPECT_EQ(parse_form_fields("bad=%zz%4"), (Fields{{"bad", "%zz%4"}}));
}

}  // namespace
}  // namespace qyn
