// The address rules the menus, the TV window and the save dialog decide by, against what a
// browser makes of the same text: a table of the cases that matter to the shell, and a
// generated corpus read by Node's WHATWG URL.
#include <gtest/gtest.h>
#include <stdio.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "qyn/base/percent.hpp"
#include "qyn/base/url.hpp"

namespace qyn {

void PrintTo(const Url& url, std::ostream* out) {
    *out << url.serialize() << " (host " << (url.host ? '"' + *url.host + '"' : "none")
         << ", path \"" << url.path << "\")";
}

namespace {

std::string repeated(std::string_view text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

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
    if (url) {
        EXPECT_EQ(url->serialize(), *expected);
    }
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
        ParseCase{"about:blank", "about:blank"}, ParseCase{"http://host/a b", "http://host/a%20b"},
        // International names become their ASCII form; the ideographic full stop is a dot.
        ParseCase{"http://B\u00fccher.example/", "http://xn--bcher-kva.example/"},
        ParseCase{"http://\u4f8b\u3048\u3002\u30c6\u30b9\u30c8/admin",
                  "http://xn--r8jz45g.xn--zckzah/admin"},
        ParseCase{"http://\u2603.example/", "http://xn--n3h.example/"},
        ParseCase{"http://" + repeated("\u00e9.", 40) + "x/",
                  "http://" + repeated("xn--9ca.", 40) + "x/"},  // longer than it came in
        ParseCase{"http://-x.ab--c.example/", "http://-x.ab--c.example/"},
        // Refused: a joiner out of context, an "xn--" label that is no Punycode beside a
        // non-ASCII one, a label breaking the right-to-left rules.
        ParseCase{"http://a\u200db.example/", std::nullopt},
        ParseCase{"http://\u00e9.xn--a/", std::nullopt},
        ParseCase{"http://\u0661.example/", std::nullopt},
        // A name all in ASCII is only lower-cased, whatever its "xn--" labels hold.
        ParseCase{"http://XN--A.example/", "http://xn--a.example/"},
        // An "@" in the credentials is theirs; the host follows the last one.
        ParseCase{"http://a@b:c@d@host/", "http://a%40b:c%40d@host/"},
        ParseCase{"http://user@/x", std::nullopt},
        // IPv6 in its canonical form, IPv4-mapped included; malformed forms are refused.
        ParseCase{"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
        ParseCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        ParseCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        ParseCase{"http://[1::2::3]/", std::nullopt},
        ParseCase{"http://[::1.2.3.256]/", std::nullopt},
        ParseCase{"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
        ParseCase{"http://[fe80::1%25eth0]/", std::nullopt},
        // A name that ends in a number must be an IPv4 address.
        ParseCase{"http://example.0x1/", std::nullopt},
        ParseCase{"http://2130706433/", "http://127.0.0.1/"},
        ParseCase{"http://%31%32%37.1/", "http://127.0.0.1/"},
        // "/." keeps an empty first segment from reading back as a host.
        ParseCase{"foo:/.//bar", "foo:/.//bar"}, ParseCase{"foo:/a/..//bar", "foo:/.//bar"},
        ParseCase{"foo://host?x", "foo://host?x"}, ParseCase{"foo://h/a/..", "foo://h/"},
        ParseCase{"foo:a b ?c", "foo:a b%20?c"},
        // The path escapes what the query keeps.
        ParseCase{"http://h/^`{}?^`{}'", "http://h/%5E%60%7B%7D?^`{}%27"},
        // File addresses: "localhost" is no host, drive letters are kept as such.
        ParseCase{"file://LOCALHOST/tmp/a", "file:///tmp/a"},
        ParseCase{"file:/tmp/a b", "file:///tmp/a%20b"}, ParseCase{"file:tmp", "file:///tmp"},
        ParseCase{"file://C|/x/../..", "file:///C:/"},
        ParseCase{"file://server/share", "file://server/share"},
        ParseCase{"file://user@server/", std::nullopt},
        // Bytes that are not UTF-8 are U+FFFD, as in the text a browser receives.
        ParseCase{"http://h/\xff", "http://h/%EF%BF%BD"}));

TEST(FormFields, DecodeLikeAnHtmlForm) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_fields("a=1&&b&c=x+y%21&=v&d=1=2"),
              (Fields{{"a", "1"}, {"b", ""}, {"c", "x y!"}, {"", "v"}, {"d", "1=2"}}));
    EXPECT_EQ(parse_form_fields(""), Fields{});
    EXPECT_EQ(parse_form_fields("bad=%zz%4"), (Fields{{"bad", "%zz%4"}}));
    EXPECT_EQ(parse_form_fields("%FF=%2B"), (Fields{{"\xef\xbf\xbd", "+"}}));
}

// --- The generated corpus -----------------------------------------------------------------

// Fixed, so that a failure shows again on every run and machine; change it to explore.
constexpr int corpus_seed = 20260611;
constexpr int corpus_size = 20000;

struct CorpusEntry {
    std::string input;
    nlohmann::json node;       // Node's URL; null when it refuses the address
    nlohmann::json reference;  // the standard's reference implementation, the same way
};

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes +=
            static_cast<char>(hex_digit_value(hex[index]) * 16 + hex_digit_value(hex[index + 1]));
    }
    return bytes;
}

std::vector<CorpusEntry> generated_corpus() {
    const std::string command = std::string("'") + QYN_NODE + "' '" + QYN_URL_CORPUS_SCRIPT + "' " +
                                std::to_string(corpus_seed) + " " + std::to_string(corpus_size);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[65536];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, read);
    }
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");

    std::vector<CorpusEntry> corpus;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line);
        corpus.push_back({from_hex(entry.at("input").get<std::string>()), entry.at("node"),
                          entry.at("reference")});
    }
    return corpus;
}

// What a browser's URL object reports for the address: its getters, computed from our
// components, and URLSearchParams' fields of its query.
nlohmann::json reading(const std::optional<Url>& url) {
    if (!url) return nullptr;
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& [name, value] : parse_form_fields(url->query.value_or(""))) {
        fields.push_back({name, value});
    }
    return {
        {"href", url->serialize()},
        {"protocol", url->scheme + ":"},
        {"username", url->username},
        {"password", url->password},
        {"hostname", url->host.value_or("")},
        {"port", url->port ? std::to_string(*url->port) : ""},
        {"pathname", url->path},
        {"search", url->query && !url->query->empty() ? "?" + *url->query : ""},
        {"hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : ""},
        {"fields", fields},
    };
}

std::string shown(const std::string& bytes) {
    return nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Ours must be Node's reading, except where Node still trails the current standard (the "^"
// the path now escapes, a space before an opaque path's query, the right-to-left rules for
// international names, ".." at the end of a path without a host): there it must be the
// reference implementation's.
TEST(UrlCorpus, ReadsEveryAddressAsTheBrowserDoes) {
    const auto corpus = generated_corpus();
    ASSERT_EQ(corpus.size(), static_cast<std::size_t>(corpus_size));
    std::size_t parsed = 0;
    std::size_t node_trails = 0;
    std::vector<std::string> disagreements;
    for (const auto& entry : corpus) {
        const auto url = parse_url(entry.input);
        if (url) ++parsed;
        const nlohmann::json ours = reading(url);
        if (ours == entry.node) continue;
        if (entry.node != entry.reference && ours == entry.reference) {
            ++node_trails;
            continue;
        }
        disagreements.push_back(shown(entry.input) + "\n  node:      " + entry.node.dump() +
                                "\n  reference: " + entry.reference.dump() +
                                "\n  ours:      " + ours.dump());
    }
    // Both outcomes must be well represented, or the corpus proves little.
    EXPECT_GT(parsed, corpus.size() / 3);
    EXPECT_LT(parsed, corpus.size() * 2 / 3);
    // Node is the reader the corpus is checked against; the reference only settles the rest.
    EXPECT_LT(node_trails, corpus.size() / 20);
    std::ostringstream listing;
    for (std::size_t index = 0; index < std::min<std::size_t>(disagreements.size(), 25); ++index) {
        listing << disagreements[index] << "\n";
    }
    EXPECT_EQ(disagreements.size(), 0u) << listing.str();
    std::cout << "[ corpus   ] " << corpus.size() << " addresses, " << parsed << " parsed; "
              << node_trails << " where Node trails the standard\n";
}

TEST(UrlCorpus, EveryParsedAddressReadsBackAsItself) {
    std::size_t checked = 0;
    for (const auto& entry : generated_corpus()) {
        const auto url = parse_url(entry.input);
        if (!url) continue;
        ++checked;
        const std::string text = url->serialize();
        const auto again = parse_url(text);
        ASSERT_TRUE(again.has_value()) << shown(entry.input) << " -> " << shown(text);
        ASSERT_EQ(*again, *url) << shown(entry.input) << " -> " << shown(text) << " -> "
                                << shown(again->serialize());
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace qyn
