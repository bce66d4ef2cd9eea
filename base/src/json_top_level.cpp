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

}  // namespace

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
