#include <charconv>

#include "qyn/desktop/updater.hpp"

namespace qyn::desktop {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A numeric part: digits only, no leading zero (so "01" is no version), within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
    if (!is_all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool are_identifiers(const std::vector<std::string_view>& parts) {
    for (auto part : parts) {
        if (part.empty()) return false;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
        }
    }
    return true;
}

std::strong_ordering compare_identifier(const std::string& left, const std::string& right) {
    const bool left_numeric = is_all_digits(left);
    const bool right_numeric = is_all_digits(right);
    if (left_numeric && right_numeric) {
        // Equal-length digit strings without leading zeros order as their numbers do.
        if (left.size() != right.size()) return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric) {
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return left.compare(right) <=> 0;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint_template, std::string_view current_version) {
    std::string url(endpoint_template);
    replace_all(url, "{{target}}", update_target);
    replace_all(url, "{{arch}}", update_arch);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view product = "QYN ";
    if (!trusted_comment.starts_with(product)) return std::nullopt;
    const auto rest = trusted_comment.substr(product.size());
    const auto version = parse_semantic_version(rest.substr(0, rest.find(' ')));
    if (!version) return std::nullopt;
    return version->text();
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
    if (auto order = major <=> other.major; order != 0) return order;
    if (auto order = minor <=> other.minor; order != 0) return order;
    if (auto order = patch <=> other.patch; order != 0) return order;
    // A release ranks above every pre-release of the same number.
    if (prerelease.empty() || other.prerelease.empty()) {
        return prerelease.empty() <=> other.prerelease.empty();
    }
    for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
        if (auto order = compare_identifier(prerelease[i], other.prerelease[i]); order != 0) {
            return order;
        }
    }
    return prerelease.size() <=> other.prerelease.size();
}

std::string SemanticVersion::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) {
        out += (i == 0 ? "-" : ".") + prerelease[i];
    }
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    SemanticVersion version;

    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        if (!are_identifiers(split(build, '.'))) return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto identifiers = split(text.substr(dash + 1), '.');
        if (!are_identifiers(identifiers)) return std::nullopt;
        for (auto identifier : identifiers) {
            if (is_all_digits(identifier) && !read_number(identifier)) return std::nullopt;
            version.prerelease.emplace_back(identifier);
        }
        text = text.substr(0, dash);
    }

    auto numbers = split(text, '.');
    if (numbers.size() != 3) return std::nullopt;
    auto major = read_number(numbers[0]);
    auto minor = read_number(numbers[1]);
    auto patch = read_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

}  // namespace qyn::desktop
