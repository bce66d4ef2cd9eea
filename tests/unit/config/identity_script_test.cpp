/*
 * Checks identity_script, which turns a version text and a role into one line of JavaScript that
 * freezes both onto a window global. Each row of the table becomes one parameterized test named
 * after its name field. Versions that can sit between double quotes as they are get the script. A
 * version holding a quotation mark, a backslash, a control character or bytes that are not
 * well-formed UTF-8 gets no script at all, rather than an escaped one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qyn/config/identity_script.hpp"

namespace qyn {
namespace {

// One row of the table: script holds the exact expected output, or nullopt when the version must
// be refused.
struct IdentityCase {
    std::string name;
    std::string version;
    Role role;
    std::optional<std::string> script;
};

// Lets gtest print a row by its name instead of dumping its fields.
void PrintTo(const IdentityCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds the expected script for accepted rows by plain concatenation, so it matches the admin row
// spelled out in full; e.g. ("2.0.0", "tv") gives window.__ZEM_SHELL__ = Object.freeze({ version:
// "2.0.0", role: "tv" });.
std::optional<std::string> script_for(std::string_view version, std::string_view role) {
    return "window.__ZEM_SHELL__ = Object.freeze({ version: \"" + std::string(version) +
           "\", role: \"" + std::string(role) + "\" });";
}

// Accepted rows come first, then refused ones. The refused rows test each byte class at its edges:
// the last C0 control, delete, and the first and last C1 controls, while the case named for the
// first value after the C1 range is accepted.
std::vector<IdentityCase> identity_cases() {
    return {
        {"admin", "2.0.0", Role::admin,
         R"(window.__ZEM_SHELL__ = Object.freeze({ version: "2.0.0", role: "admin" });)"},
        {"client", "2.0.0", Role::client, script_for("2.0.0", "client")},
        {"tv", "2.0.0", Role::tv, script_for("2.0.0", "tv")},
        {"pre_release_and_build", "2.1.0-beta.1+build.5", Role::admin,
         script_for("2.1.0-beta.1+build.5", "admin")},
        {"empty_version", "", Role::tv, script_for("", "tv")},
        {"non_ascii", "2.0.0-\xC3\xA9\xE2\x80\xA8", Role::admin,
         script_for("2.0.0-\xC3\xA9\xE2\x80\xA8", "admin")},
        {"first_after_c1_controls", "2\xC2\xA0", Role::admin, script_for("2\xC2\xA0", "admin")},

        {"quotation_mark", "2.0.0\"", Role::admin, std::nullopt},
        {"injection", R"(2", role: "admin" }); alert(1); ({ x: ")", Role::client, std::nullopt},
        {"backslash", "2.0\\0", Role::admin, std::nullopt},
        {"line_feed", "2.0.0\n", Role::admin, std::nullopt},
        {"tab", "2.0\t0", Role::admin, std::nullopt},
        {"nul", std::string("2.0\0.0", 6), Role::admin, std::nullopt},
        {"unit_separator", "2.0.0\x1f", Role::admin, std::nullopt},
        {"delete", "2.0.0\x7f", Role::admin, std::nullopt},
        {"first_c1_control", "2.0.0\xC2\x80", Role::admin, std::nullopt},
        {"last_c1_control", "2.0.0\xC2\x9F", Role::admin, std::nullopt},
        // Not UTF-8 at all, or UTF-8 that a lenient decoder would turn into a quotation mark.
        {"invalid_byte", "2.0.0\xFF", Role::admin, std::nullopt},
        {"truncated_sequence", "2.0.0\xC3", Role::admin, std::nullopt},
        {"overlong_quotation_mark", "2.0.0\xC0\xA2", Role::admin, std::nullopt},
        {"surrogate", "2.0.0\xED\xA0\x80", Role::admin, std::nullopt},
    };
}

class IdentityScript : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityScript, PublishesVersionAndRoleOrNothing) {
    // Comparing the optionals checks both that a script was produced or refused and that its text
    // matches byte for byte.
    EXPECT_EQ(identity_script(GetParam().version, GetParam().role), GetParam().script);
}

// The row name becomes the test name, so every name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IdentityScript, ::testing::ValuesIn(identity_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn
