// Names in the output log's folder: whatever else lies there must never be taken for an
// archive, and every archive name must give its number.
#include <string>

#include "property.hpp"
#include "qyn/supervision/output_log.hpp"

namespace {

// The rule read plainly: the log's name, ".", an optional "+", decimal digits and nothing
// else, of a value that fits in 32 bits (leading zeros allowed).
std::optional<std::uint32_t> archive_number_by_the_rule(std::string_view entry,
                                                        std::string_view log_name) {
    if (!entry.starts_with(log_name)) return std::nullopt;
    std::string_view rest = entry.substr(log_name.size());
    if (!rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// The input is the log's name, a NUL byte and the entry's name; without a NUL, the entry's name
// beside the usual log.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qyn::fuzz::check;
    const auto [log_name, entry] =
        qyn::fuzz::split_at_nul(qyn::fuzz::text_of(data, size), "server-output.log");
    const auto number = qyn::output_archive_number(entry, log_name);
    check(number == archive_number_by_the_rule(entry, log_name),
          "an entry is an archive exactly when the rule says so, with the rule's number");
    if (number) {
        const std::string canonical = std::string(log_name) + "." + std::to_string(*number);
        check(qyn::output_archive_number(canonical, log_name) == number,
              "the name rotation gives an archive reads back as its number");
    }
    return 0;
}
