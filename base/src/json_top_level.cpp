#include "qyn/base/json_top_level.hpp"

#include <string>
#include <utility>

namespace qyn {
namespace {

using nlohmann::json;

class TopLevelReader {
   public:
    bool null() { return value(nullptr); }
    bool boolean(bool flag) { return value(flag); }
    bool number_integer(json::number_integer_t number) { return value(number); }
    bool number_unsigned(json::number_unsigned_t number) { return value(number); }
    bool number_float(json::number_float_t number, const json::string_t&) { return value(number); }
    bool string(json::string_t& text) { return value(std::move(text)); }
    bool binary(json::binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (depth_ != 1) return true;
        if (result_.value.contains(name)) result_.repeated_key = true;
        pending_key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

    TopLevelJson take() && { return std::move(result_); }

   private:
    bool value(json member) {
        if (depth_ == 0) {
            result_.value = std::move(member);
        } else if (depth_ == 1) {
            if (result_.value.is_object()) {
                result_.value[pending_key_] = std::move(member);
            } else {
                result_.value.push_back(std::move(member));
            }
        }
        return true;
    }

    bool open(json container) {
        value(std::move(container));
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    TopLevelJson result_;
    std::string pending_key_;
};

constexpr std::size_t escape_length = 6;  // \uXXXX

/// The code unit of the "\uXXXX" escape at the start of the text, when there is one.
std::optional<unsigned> escaped_code_unit(std::string_view text) {
    if (text.size() < escape_length || !text.starts_with("\\u")) return std::nullopt;
    unsigned unit = 0;
    for (const char digit : text.substr(2, 4)) {
        unit <<= 4;
        if (digit >= '0' && digit <= '9') {
            unit |= static_cast<unsigned>(digit - '0');
        } else if (digit >= 'a' && digit <= 'f') {
            unit |= static_cast<unsigned>(digit - 'a' + 10);
        } else if (digit >= 'A' && digit <= 'F') {
            unit |= static_cast<unsigned>(digit - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return unit;
}

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::nullopt;
    std::string replaced(text);
    bool changed = false;
    bool in_string = false;
    for (std::size_t at = 0; at < replaced.size(); ++at) {
        if (replaced[at] == '"') {
            in_string = !in_string;
            continue;
        }
        if (!in_string || replaced[at] != '\\') continue;
        const std::string_view rest = std::string_view(replaced).substr(at);
        const auto unit = escaped_code_unit(rest);
        if (!unit) {
            ++at;  // a one-character escape: its character cannot end the string
            continue;
        }
        if (is_high_surrogate(*unit)) {
            const auto next = escaped_code_unit(rest.substr(escape_length));
            if (next && is_low_surrogate(*next)) {
                at += 2 * escape_length - 1;  // a whole pair
                continue;
            }
        } else if (!is_low_surrogate(*unit)) {
            at += escape_length - 1;
            continue;
        }
        replaced.replace(at, escape_length, "\\ufffd");
        changed = true;
        at += escape_length - 1;
    }
    if (!changed) return std::nullopt;
    return replaced;
}

std::optional<TopLevelJson> read_top_level_json(std::string_view text) {
    // The reader would skip a byte-order mark, and it takes a NUL byte for the end of the
    // text, which would let anything follow it.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    TopLevelReader reader;
    try {
        // Strict: only white space may follow the value.
        if (!json::sax_parse(text, &reader, json::input_format_t::json, true, false)) {
            return std::nullopt;
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return std::move(reader).take();
}

}  // namespace qyn
