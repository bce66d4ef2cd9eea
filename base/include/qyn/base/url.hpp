// Reading addresses the way the browser engine reads them. The shell decides on addresses (is
// this the admin interface, is this a TV request, where does the TV window go, which file did
// the save dialog name) and those decisions must match what the web view itself makes of the
// same text. So this is the URL Standard's parser for an absolute address (there is never a
// base address to resolve against) with its host processing: international names through
// UTS #46 (ICU, with the options the standard and WebKit use), IPv4 in all its numeric forms,
// IPv6 in canonical form. Its agreement with a browser's URL is checked on a generated corpus
// by the tests.
//
// Parsing and serializing keep no state between calls: any number of threads may use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qyn {

/// An absolute URL split into its components, each in the form a browser serializes it.
struct Url {
    std::string scheme;                   // lower case, without ':'
    std::string username;                 // percent-encoded
    std::string password;                 // percent-encoded
    std::optional<std::string> host;      // "example.com" (ASCII, lower case), "127.0.0.1",
                                          // "[::1]", an opaque host, or empty; nothing when the
                                          // address has none ("about:blank")
    std::optional<int> port;              // nothing for none or the scheme's default port
    std::string path;                     // "/a/b" with dot segments resolved, or an opaque
                                          // path ("blank" of "about:blank")
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    /// A path that is not made of segments: no host and no leading "/" ("mailto:x", "about:").
    bool has_opaque_path() const { return !host && !path.starts_with('/'); }

    /// The address as text; parse_url reads it back as this same Url.
    std::string serialize() const;

    bool operator==(const Url&) const = default;
};

/// Parses an absolute address as a browser does: surrounding spaces and control characters
/// dropped, tabs and line breaks removed, "\" read as "/" in the special schemes (http, https,
/// ws, wss, ftp, file), bytes that are not UTF-8 read as U+FFFD. Nothing when a browser would
/// refuse it: no scheme, a missing or invalid host, a bad port, an invalid IPv4 or IPv6 form.
std::optional<Url> parse_url(std::string_view text);

/// The text with the ASCII letters A to Z in lower case; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

/// A query string read as HTML form fields (what URLSearchParams gives): split at '&', name
/// and value at the first '=', '+' read as a space, percent escapes decoded, bytes that are not
/// UTF-8 read as U+FFFD; empty fields are dropped.
std::vector<std::pair<std::string, std::string>> parse_form_fields(std::string_view query);

}  // namespace qyn
