#include "qyn/base/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "qyn/base/percent.hpp"

namespace qyn {
namespace {

struct SchemeInfo {
    std::string_view name;
    int default_port;  // -1: none
};

// The schemes a browser gives a host and a hierarchical path in every case.
constexpr std::array<SchemeInfo, 5> special_schemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
}};

const SchemeInfo* special_scheme(std::string_view scheme) {
    for (const SchemeInfo& info : special_schemes) {
        if (info.name == scheme) return &info;
    }
    return nullptr;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Escapes what a browser escapes in a component: controls, space, non-ASCII bytes and the
// component's own extra characters.
std::string percent_encode(std::string_view text, std::string_view extra) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || extra.find(c) != std::string_view::npos) {
            result += '%';
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result;
}

constexpr std::string_view path_escapes = "\"#<>?`{}";
constexpr std::string_view special_query_escapes = "\"#<>'";
constexpr std::string_view query_escapes = "\"#<>";
constexpr std::string_view fragment_escapes = "\"<>`";

bool is_single_dot(std::string_view segment) {
    return segment == "." || ascii_lowercase(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
    const std::string folded = ascii_lowercase(segment);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// "/a/./b/../c" to "/a/c"; the input starts with "/" or is empty.
std::string resolve_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool ends_in_folder = false;
    std::size_t start = path.empty() ? 0 : 1;
    while (start <= path.size() && !path.empty()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end == path.size();
        if (is_double_dot(segment)) {
            if (!kept.empty()) kept.pop_back();
            ends_in_folder = last;
        } else if (is_single_dot(segment)) {
            ends_in_folder = last;
        } else {
            kept.push_back(segment);
            ends_in_folder = false;
        }
        start = end + 1;
    }
    std::string result;
    for (std::string_view segment : kept) {
        result += '/';
        result += segment;
    }
    if (ends_in_folder || result.empty()) result += '/';
    return path.empty() ? std::string() : result;
}

// One label of a numeric host: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        base = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) return std::uint64_t{1} << 40;  // too large; caller refuses
    }
    return value;
}

// The dot-separated labels of a host, a trailing empty label ("example.com.") left out.
std::vector<std::string_view> host_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    return labels;
}

bool ends_in_a_number(std::string_view host) {
    const std::string_view last = host_labels(host).back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// A host that ends in a number is an IPv4 address or no host at all.
std::optional<std::string> parse_ipv4(std::string_view host) {
    const std::vector<std::string_view> labels = host_labels(host);
    if (labels.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view label : labels) {
        auto number = parse_ipv4_number(label);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool has_forbidden_host_character(std::string_view host, bool domain) {
    constexpr std::string_view forbidden = " #/:<>?@[\\]^|";
    for (char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || forbidden.find(c) != std::string_view::npos) {
            return true;
        }
        if (domain && c == '%') return true;
    }
    return false;
}

std::optional<std::string> parse_special_host(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        if (text.back() != ']' || text.size() < 4) return std::nullopt;
        const std::string_view inside = text.substr(1, text.size() - 2);
        const bool plausible = std::all_of(inside.begin(), inside.end(), [](char c) {
            return hex_digit_value(c) >= 0 || c == ':' || c == '.';
        });
        if (!plausible || inside.find(':') == std::string_view::npos) return std::nullopt;
        return "[" + ascii_lowercase(inside) + "]";
    }
    const std::string domain = ascii_lowercase(percent_decode(text));
    if (domain.empty() || has_forbidden_host_character(domain, true)) return std::nullopt;
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

struct Authority {
    std::string userinfo;
    std::string host;
    std::optional<int> port;
};

std::optional<Authority> parse_authority(std::string_view text, bool special,
                                         const SchemeInfo* scheme) {
    Authority authority;
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        authority.userinfo = std::string(text.substr(0, at));
        text.remove_prefix(at + 1);
        if (text.empty()) return std::nullopt;
    }
    std::string_view host_text = text;
    std::string_view port_text;
    bool has_port = false;
    std::size_t colon = std::string_view::npos;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            colon = close + 1;
        }
    } else {
        colon = text.find(':');
    }
    if (colon != std::string_view::npos) {
        host_text = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        has_port = true;
    }
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
        long value = 0;
        for (char c : port_text) {
            value = value * 10 + (c - '0');
            if (value > 65535) return std::nullopt;
        }
        if (!scheme || value != scheme->default_port) authority.port = static_cast<int>(value);
    }
    if (special) {
        auto host = parse_special_host(host_text);
        if (!host) return std::nullopt;
        authority.host = *host;
    } else {
        if (has_forbidden_host_character(host_text, false) && host_text.front() != '[') {
            return std::nullopt;
        }
        if (host_text.empty() && (has_port || !authority.userinfo.empty())) return std::nullopt;
        authority.host = std::string(host_text);
    }
    return authority;
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::optional<Url> parse_url(std::string_view input) {
    // Browsers drop surrounding spaces and controls and every tab and line break inside.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string text;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    if (text.empty() || !is_alpha(text.front())) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() &&
           (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;

    Url url;
    url.scheme = ascii_lowercase(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    const SchemeInfo* scheme = special_scheme(url.scheme);
    const bool special = scheme != nullptr;
    if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

    if (const std::size_t hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = percent_encode(std::string_view(rest).substr(hash + 1), fragment_escapes);
        rest.erase(hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string::npos) {
        url.query = percent_encode(std::string_view(rest).substr(question + 1),
                                   special ? special_query_escapes : query_escapes);
        rest.erase(question);
    }

    std::string_view remaining = rest;
    if (special) {
        while (!remaining.empty() && remaining.front() == '/') remaining.remove_prefix(1);
    }
    const bool has_authority = special || remaining.starts_with("//");
    if (has_authority) {
        if (!special) remaining.remove_prefix(2);
        const std::size_t slash = remaining.find('/');
        auto authority = parse_authority(remaining.substr(0, slash), special, scheme);
        if (!authority) return std::nullopt;
        url.userinfo = authority->userinfo;
        url.host = authority->host;
        url.port = authority->port;
        remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash);
    }

    if (!has_authority && !remaining.starts_with('/')) {
        // An opaque path ("mailto:", "about:blank") is kept as written.
        url.path = std::string(remaining);
        return url;
    }
    std::string path = resolve_dot_segments(remaining);
    if (special && path.empty()) path = "/";
    url.path = percent_encode(path, path_escapes);
    return url;
}

std::string Url::serialize() const {
    std::string text = scheme + ":";
    if (host) {
        text += "//";
        if (!userinfo.empty()) text += userinfo + "@";
        text += *host;
        if (port) text += ":" + std::to_string(*port);
    }
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
}

std::vector<std::pair<std::string, std::string>> parse_form_fields(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string field(query.substr(start, end - start));
        start = end + 1;
        if (field.empty()) continue;
        std::replace(field.begin(), field.end(), '+', ' ');
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos) {
            fields.emplace_back(percent_decode(field), "");
        } else {
            fields.emplace_back(percent_decode(std::string_view(field).substr(0, equals)),
                                percent_decode(std::string_view(field).substr(equals + 1)));
        }
    }
    return fields;
}

}  // namespace qyn
