// Reading the top level of a small JSON text: the shell's files and the server's boot lines
// are objects whose members are plain values, and both need rules a document parser hides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyn {

struct TopLevelJson {
    /// The value, with each member (of an object) or element (of an array) as it is when it is
    /// a scalar, and as an empty container of its kind when it is one: only its type matters
    /// to the readers, and a deeply nested value then costs nothing. A repeated key keeps its
    /// last value.
    nlohmann::json value;
    /// Whether a key of the top-level object occurred more than once.
    bool repeated_key = false;
};

/// Reads a text that is exactly one JSON value, with nothing around it but JSON white space
/// (space, tab, line feed, carriage return); nothing when it is not one. A byte-order mark
/// and a NUL byte, which JSON readers are lenient about, make it no JSON text.
std::optional<TopLevelJson> read_top_level_json(std::string_view text);

/// The JSON text with each escape of a lone UTF-16 surrogate in a string ("\ud83d" without
/// the escape of its other half next to it) replaced by "\ufffd"; nothing when it holds
/// none. JavaScript writes such an escape for a string it cut inside a character (an emoji,
/// say), where a JSON reader refuses the whole text.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

}  // namespace qyn
