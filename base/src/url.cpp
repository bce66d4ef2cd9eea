// The URL Standard's basic URL parser, for absolute addresses only: without a base address the
// "no scheme" and relative states can only fail, so they collapse into "no scheme, no URL".
// The state machine is written as one reading per component; where a shortcut stands for a
// run of states, a comment says which.
#include "qyn/base/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "idna.hpp"
#include "qyn/base/percent.hpp"
#include "qyn/base/utf8.hpp"

namespace qyn {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == npos ? npos : end - start));
        if (end == npos) return parts;
        start = end + 1;
    }
}

// --- Percent-encoding ---------------------------------------------------------------------

// The standard's percent-encode sets. Every set holds the C0 controls and everything above
// "~", so a non-ASCII character is always encoded as its UTF-8 bytes.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool must_encode(unsigned char byte, EncodeSet set) {
    if (byte < 0x20 || byte > 0x7E) return true;
    std::string_view extra;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: extra = " \"<>`"; break;
        case EncodeSet::query: extra = " \"#<>"; break;
        case EncodeSet::special_query: extra = " \"#<>'"; break;
        case EncodeSet::path: extra = " \"#<>?^`{}"; break;
        case EncodeSet::userinfo: extra = " \"#<>?^`{}/:;=@[\\]|"; break;
    }
    return extra.find(static_cast<char>(byte)) != npos;
}

std::string percent_encoded(std::string_view text, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (must_encode(byte, set)) {
            result += '%';
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result;
}

// --- Schemes ------------------------------------------------------------------------------

struct SpecialScheme {
    std::string_view name;
    std::optional<int> default_port;
};

// The schemes a browser always gives a host and a hierarchical path, and reads "\" as "/" in.
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const SpecialScheme& special : special_schemes) {
        if (special.name == scheme) return &special;
    }
    return nullptr;
}

// --- IPv6 ---------------------------------------------------------------------------------

using Ipv6Address = std::array<std::uint16_t, 8>;

// The standard's IPv6 parser, step for step: "::" once at most, hexadecimal pieces of up to
// four digits, an IPv4 tail in the last two pieces.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t index) { return index < input.size() ? input[index] : '\0'; };
    const auto at_end = [&] { return pointer >= input.size(); };

    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        pointer = 2;
        compress = piece_index = 1;
    }
    while (!at_end()) {
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && hex_digit_value(at(pointer)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (!at_end() && at(pointer) == '.') {
            if (length == 0 || piece_index > 6) return std::nullopt;
            pointer -= length;
            int numbers_seen = 0;
            while (!at_end()) {
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen == 4) return std::nullopt;
                    ++pointer;
                }
                if (at_end() || !is_ascii_digit(at(pointer))) return std::nullopt;
                std::optional<unsigned> ipv4_piece;
                while (!at_end() && is_ascii_digit(at(pointer))) {
                    const auto digit = static_cast<unsigned>(at(pointer) - '0');
                    if (ipv4_piece == 0u) return std::nullopt;  // no leading zeros
                    ipv4_piece = ipv4_piece.value_or(0) * 10 + digit;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!at_end() && at(pointer) == ':') {
            ++pointer;
            if (at_end()) return std::nullopt;
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hexadecimal pieces without leading zeros; the first longest run of two or more
// zero pieces becomes "::". An IPv4-mapped address is written in hexadecimal too.
std::string serialize_ipv6(const Ipv6Address& address) {
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t start = 0; start < address.size();) {
        std::size_t end = start;
        while (end < address.size() && address[end] == 0) ++end;
        if (end - start > longest) {
            longest = end - start;
            compress = start;
        }
        start = std::max(end, start + 1);
    }
    std::string text = "[";
    for (std::size_t index = 0; index < address.size(); ++index) {
        if (compress == index) {
            text += index == 0 ? "::" : ":";
            index += longest - 1;
            continue;
        }
        char digits[4];
        const auto written = std::to_chars(digits, digits + sizeof digits, address[index], 16);
        text.append(digits, written.ptr);
        if (index != 7) text += ':';
    }
    return text + "]";
}

// --- IPv4 ---------------------------------------------------------------------------------

// Above every valid part; larger values are not worth telling apart.
constexpr std::uint64_t ipv4_number_too_large = std::uint64_t{1} << 40;

// One part of a numeric host: decimal, "0x" hexadecimal or "0"-led octal; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = std::min(value * radix + static_cast<unsigned>(digit), ipv4_number_too_large);
    }
    return value;
}

// The dot-separated parts of a host, one trailing empty part ("example.com.") left out.
std::vector<std::string_view> host_parts(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A host whose last part is a number is an IPv4 address or nothing: "1.2.3.4.5" and
// "example.0x1" are refused rather than read as names.
bool ends_in_a_number(std::string_view host) {
    const std::string_view last = host_parts(host).back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    const std::vector<std::string_view> parts = host_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
        if (numbers[index] > 255) return std::nullopt;
    }
    // The last part fills every byte the others leave: "127.1" is 127.0.0.1.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
        address += numbers[index] << (8 * (3 - index));
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// --- Domains ------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char c) {
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != npos;
}

bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// A name in ASCII is only lower-cased, even with "xn--" labels that are not Punycode: the
// standard gave up refusing those, since too many such names are in use.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    const bool ascii_only = std::all_of(
        domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::optional<std::string> ascii =
        ascii_only ? std::optional(ascii_lowercase(domain)) : uts46_to_ascii(domain);
    if (!ascii || ascii->empty() ||
        std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
        return std::nullopt;
    }
    return ascii;
}

// --- Hosts --------------------------------------------------------------------------------

// The host of a special address: "[IPv6]", an IPv4 address in any of its numeric forms, or a
// domain, percent-decoded and converted to ASCII; of any other address: "[IPv6]" or the text
// as written with controls and non-ASCII percent-encoded.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (!special) {
        if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
            return std::nullopt;
        }
        return percent_encoded(input, EncodeSet::c0_control);
    }
    const auto ascii = domain_to_ascii(decode_utf8_lossy(percent_decode(input)));
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- Authority ----------------------------------------------------------------------------

// Credentials, host and port: the authority state, the host state and the port state.
bool read_authority(Url& url, std::string_view authority, const SpecialScheme* special) {
    // Everything up to the last "@" is credentials; an "@" before it is part of them.
    if (const std::size_t at = authority.rfind('@'); at != npos) {
        const std::string_view credentials = authority.substr(0, at);
        const std::size_t colon = credentials.find(':');
        url.username = percent_encoded(credentials.substr(0, colon), EncodeSet::userinfo);
        if (colon != npos) {
            url.password = percent_encoded(credentials.substr(colon + 1), EncodeSet::userinfo);
        }
        authority.remove_prefix(at + 1);
        if (authority.empty()) return false;
    }

    // A ":" inside "[...]" belongs to an IPv6 address.
    std::size_t colon = npos;
    bool inside_brackets = false;
    for (std::size_t index = 0; index < authority.size() && colon == npos; ++index) {
        const char c = authority[index];
        if (c == ':' && !inside_brackets) colon = index;
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != npos)) return false;
    auto host = parse_host(host_text, special != nullptr);
    if (!host) return false;
    url.host = std::move(*host);

    if (colon == npos) return true;
    const std::string_view port_text = authority.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return false;
    if (port_text.empty()) return true;
    int port = 0;
    for (char digit : port_text) {
        port = port * 10 + (digit - '0');
        if (port > 65535) return false;
    }
    if (!special || special->default_port != port) url.port = port;
    return true;
}

// --- Paths --------------------------------------------------------------------------------

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || ascii_lowercase(segment) == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
    const std::string folded = ascii_lowercase(segment);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// The path state: the text after the path's leading "/", up to the query, into "/"-joined
// segments with "." and ".." resolved. A dot segment at the end leaves an empty segment, so
// "/a/.." is "/" and "/a/." is "/a/".
std::string read_path(std::string_view text, std::string_view scheme) {
    const bool special = special_scheme(scheme) != nullptr;
    const bool file = scheme == "file";
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        const std::size_t end = special ? text.find_first_of("/\\", start) : text.find('/', start);
        const bool last = end == npos;
        std::string segment =
            percent_encoded(text.substr(start, last ? npos : end - start), EncodeSet::path);
        if (is_double_dot_segment(segment)) {
            // "file:///C:/.." keeps its drive.
            const bool drive_only = file && segments.size() == 1 &&
                                    is_normalized_windows_drive_letter(segments.front());
            if (!segments.empty() && !drive_only) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot_segment(segment)) {
            if (last) segments.emplace_back();
        } else {
            if (file && segments.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
            segments.push_back(std::move(segment));
        }
        if (last) break;
        start = end + 1;
    }
    std::string path;
    for (const std::string& segment : segments) {
        path += '/';
        path += segment;
    }
    return path;
}

// --- What follows the scheme --------------------------------------------------------------

// http, https, ws, wss, ftp: any run of "/" and "\" (the special authority slashes states),
// then the authority up to the next "/" or "\", then the path.
bool read_special(Url& url, std::string_view rest, const SpecialScheme& scheme) {
    const std::size_t authority_start = rest.find_first_not_of("/\\");
    rest = authority_start == npos ? std::string_view() : rest.substr(authority_start);
    const std::size_t authority_end = rest.find_first_of("/\\");
    if (!read_authority(url, rest.substr(0, authority_end), &scheme)) return false;
    url.path = read_path(authority_end == npos ? "" : rest.substr(authority_end + 1), url.scheme);
    return true;
}

// file: the file, file slash and file host states. There are no credentials and no port; the
// host "localhost" is the empty host, and "file://C:/x" names a drive, not a host.
bool read_file(Url& url, std::string_view rest) {
    const auto starts_with_slash = [](std::string_view text) {
        return !text.empty() && (text.front() == '/' || text.front() == '\\');
    };
    url.host = "";
    if (starts_with_slash(rest)) {
        rest.remove_prefix(1);
        if (starts_with_slash(rest)) {
            rest.remove_prefix(1);
            const std::size_t host_end = rest.find_first_of("/\\");
            const std::string_view host_text = rest.substr(0, host_end);
            if (is_windows_drive_letter(host_text)) {
                url.path = read_path(rest, url.scheme);
                return true;
            }
            if (!host_text.empty()) {
                auto host = parse_host(host_text, true);
                if (!host) return false;
                if (*host != "localhost") url.host = std::move(*host);
            }
            rest = host_end == npos ? std::string_view() : rest.substr(host_end + 1);
        }
    }
    url.path = read_path(rest, url.scheme);
    return true;
}

// Any other scheme: "//" and an authority, a path of segments after "/", or else an opaque
// path kept as written with controls and non-ASCII percent-encoded.
bool read_other(Url& url, std::string_view rest) {
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t authority_end = rest.find('/');
        if (!read_authority(url, rest.substr(0, authority_end), nullptr)) return false;
        // With a host the path may be empty: "foo://host?x" has none.
        if (authority_end != npos) url.path = read_path(rest.substr(authority_end + 1), url.scheme);
        return true;
    }
    if (rest.starts_with('/')) {
        url.path = read_path(rest.substr(1), url.scheme);
        return true;
    }
    url.path = percent_encoded(rest, EncodeSet::c0_control);
    // A space that ends the path before a query or fragment is escaped, so that the path still
    // ends in it once the query or fragment is gone.
    if ((url.query || url.fragment) && url.path.ends_with(' ')) {
        url.path.replace(url.path.size() - 1, 1, "%20");
    }
    return true;
}

// What a browser does to an address before reading it: text, not bytes; no surrounding
// controls or spaces; no tabs or line breaks anywhere.
std::string prepared(std::string_view input) {
    const std::string text = decode_utf8_lossy(input);
    const auto is_c0_control_or_space = [](char c) {
        return static_cast<unsigned char>(c) <= 0x20;
    };
    const auto first = std::find_if_not(text.begin(), text.end(), is_c0_control_or_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_c0_control_or_space).base();
    std::string result;
    if (first >= last) return result;
    result.reserve(static_cast<std::size_t>(last - first));
    std::copy_if(first, last, std::back_inserter(result),
                 [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    return result;
}

// The length of the scheme before its ":", or npos when the text starts with none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text.front())) return npos;
    std::size_t length = 1;
    while (length < text.size() &&
           (is_ascii_alpha(text[length]) || is_ascii_digit(text[length]) || text[length] == '+' ||
            text[length] == '-' || text[length] == '.')) {
        ++length;
    }
    return length < text.size() && text[length] == ':' ? length : npos;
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
    const std::string text = prepared(input);
    const std::size_t scheme_end = scheme_length(text);
    if (scheme_end == npos) return std::nullopt;

    Url url;
    url.scheme = ascii_lowercase(std::string_view(text).substr(0, scheme_end));
    const SpecialScheme* special = special_scheme(url.scheme);
    std::string_view rest = std::string_view(text).substr(scheme_end + 1);

    // Every state before the fragment ends at the first "#", and every state before the query
    // at the first "?" ahead of it, so both can be cut off first.
    if (const std::size_t hash = rest.find('#'); hash != npos) {
        url.fragment = percent_encoded(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != npos) {
        url.query = percent_encoded(rest.substr(question + 1),
                                    special ? EncodeSet::special_query : EncodeSet::query);
        rest = rest.substr(0, question);
    }

    const bool read = url.scheme == "file" ? read_file(url, rest)
                      : special            ? read_special(url, rest, *special)
                                           : read_other(url, rest);
    if (!read) return std::nullopt;
    return url;
}

std::string Url::serialize() const {
    std::string text = scheme + ":";
    if (host) {
        text += "//";
        if (!username.empty() || !password.empty()) {
            text += username;
            if (!password.empty()) text += ":" + password;
            text += "@";
        }
        text += *host;
        if (port) text += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // Without a host, "//" would read back as the start of one: "foo:/.//bar" keeps its
        // empty first segment.
        text += "/.";
    }
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
}

std::vector<std::pair<std::string, std::string>> parse_form_fields(std::string_view query) {
    const auto decoded = [](std::string_view text) {
        std::string spaced(text);
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        return decode_utf8_lossy(percent_decode(spaced));
    };
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::string_view field : split(query, '&')) {
        if (field.empty()) continue;
        const std::size_t equals = field.find('=');
        fields.emplace_back(decoded(field.substr(0, equals)),
                            equals == npos ? std::string() : decoded(field.substr(equals + 1)));
    }
    return fields;
}

}  // namespace qyn
