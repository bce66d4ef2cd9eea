// The part of URL parsing the menus and the TV window need: which addresses parse, and their
// scheme, path and query as a browser sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qyn {

/// An absolute URL split into its components, in the forms a browser serializes.
struct Url {
    std::string scheme;                   // lower case, without ':'
    std::optional<std::string> host;      // lower case for http(s) and the other special schemes
    std::string userinfo;                 // "user:pass" or "user", without '@'
    std::optional<int> port;              // nothing for the scheme's default port
    std::string path;                     // "/" at least for special schemes; dot segments resolved
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    std::string serialize() const;
};

/// Parses an absolute address the way browsers do (surrounding spaces and control characters
/// dropped, tabs and line breaks removed, "\" read as "/" in http(s) addresses); nothing when
/// a browser would refuse it: no scheme, an empty or malformed host, a bad port.
std::optional<Url> parse_url(std::string_view text);

/// The text with the ASCII letters A to Z in lower case; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

/// A query string read as HTML form fields: split at '&', name and value at the first '=',
/// '+' read as a space, percent escapes decoded; empty fields are dropped.
std::vector<std::pair<std::string, std::string>> parse_form_fields(std::string_view query);

}  // namespace qyn
