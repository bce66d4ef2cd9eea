// Versions in the update endpoint's answer decide whether the shell offers an update: their
// ordering must be a total order, or an answer could be newer and older at once.
#include <array>
#include <vector>

#include "property.hpp"
#include "qyn/desktop/updater.hpp"

namespace {

using qyn::desktop::SemanticVersion;
using qyn::fuzz::check;

std::strong_ordering reversed(std::strong_ordering order) {
    return 0 <=> order;
}

void check_text(const SemanticVersion& version) {
    const auto again = qyn::desktop::parse_semantic_version(version.text());
    check(again.has_value(), "a version's text parses");
    check(again->major == version.major && again->minor == version.minor &&
              again->patch == version.patch && again->prerelease == version.prerelease &&
              again->build == version.build,
          "a version's text reads back as the same version");
    check(again->text() == version.text(), "a version's text is canonical");
}

void check_pair(const SemanticVersion& a, const SemanticVersion& b) {
    const std::strong_ordering order = a <=> b;
    check((b <=> a) == reversed(order), "the ordering is antisymmetric");
    check((a == b) == (order == 0), "equality agrees with the ordering");
    if (order == 0) {
        // Build metadata is the only thing that orders as nothing.
        check(a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
                  a.prerelease == b.prerelease,
              "versions that order alike differ at most in their build metadata");
    }
}

}  // namespace

// The input is up to three versions, one per line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = qyn::fuzz::text_of(data, size);
    std::vector<SemanticVersion> versions;
    for (int i = 0; i < 3 && !text.empty(); ++i) {
        const std::size_t end = text.find('\n');
        if (auto version = qyn::desktop::parse_semantic_version(text.substr(0, end))) {
            versions.push_back(std::move(*version));
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }

    for (const auto& version : versions) {
        check((version <=> version) == 0, "the ordering is reflexive");
        check_text(version);
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            check_pair(a, b);
            for (const auto& c : versions) {
                if (a <= b && b <= c) check(a <= c, "the ordering is transitive");
                if (a < b && b < c) check(a < c, "the strict ordering is transitive");
            }
        }
    }
    return 0;
}
