// What a child process writes to its pipes: any bytes, in any pieces, lines of any length.
// The input is a small program: how many times to repeat its bytes (so that lines longer than
// the ceiling come about), how many bytes each read delivers, where to shorten, then the bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "property.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/supervision/output_log.hpp"

namespace {

using qyn::fuzz::check;

// Three ceilings' worth at most: enough for a line cut twice, few enough to stay quick.
constexpr std::size_t longest_stream = 3 * qyn::output_line_ceiling + 4096;

void check_decoding(std::string_view bytes) {
    const std::string text = qyn::decode_utf8_lossy(bytes);
    check(qyn::is_valid_utf8(text), "decoded text is UTF-8");
    check(qyn::is_valid_utf8(bytes) == (text == bytes), "valid UTF-8 decodes to itself alone");
    check(qyn::encode_utf8(qyn::utf8_scalars(bytes)) == text,
          "the scalar values encode to the decoded text");
    check(qyn::utf8_scalars(text) == qyn::utf8_scalars(bytes),
          "decoding the decoded text changes nothing");
}

void check_shortening(std::string_view text, std::size_t budget) {
    const std::string_view kept = qyn::shorten_utf8(text, budget);
    check(text.starts_with(kept) && kept.size() <= budget,
          "shortened text is a beginning within the budget");
    if (!qyn::is_valid_utf8(text)) return;
    check(qyn::is_valid_utf8(kept), "shortened UTF-8 ends between two characters");
    if (kept.size() < text.size()) {
        const std::u32string next = qyn::utf8_scalars(text.substr(kept.size())).substr(0, 1);
        check(kept.size() + qyn::encode_utf8(next).size() > budget,
              "text is cut only where the next character would not fit");
    }
}

void check_encoding(std::string_view bytes) {
    std::u32string values;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        values.push_back(static_cast<char32_t>(static_cast<unsigned char>(bytes[at]) |
                                               static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                               static_cast<unsigned char>(bytes[at + 2]) << 16 |
                                               static_cast<unsigned char>(bytes[at + 3]) << 24));
    }
    const std::string encoded = qyn::encode_utf8(values);
    check(qyn::is_valid_utf8(encoded), "any values encode to UTF-8");
    const std::u32string decoded = qyn::utf8_scalars(encoded);
    check(decoded.size() == values.size(), "each value encodes to one character");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char32_t value = values[i];
        const bool scalar = value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        check(decoded[i] == (scalar ? value : qyn::replacement_character),
              "a scalar value survives encoding, anything else becomes U+FFFD");
    }
}

void check_lines(const std::string& stream, std::size_t read_size) {
    std::vector<std::string> pieces;
    qyn::OutputLineSplitter splitter;
    const auto collect = [&](std::string_view piece) { pieces.emplace_back(piece); };
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
        splitter.feed(std::string_view(stream).substr(at, read_size), collect);
    }
    splitter.finish(collect);

    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        const bool last = i + 1 == pieces.size();
        check(!piece.empty() && piece.size() <= qyn::output_line_ceiling,
              "a piece holds at least one byte and at most the ceiling");
        const std::size_t line_feed = piece.find('\n');
        check(line_feed == std::string::npos || line_feed + 1 == piece.size(),
              "a line feed only ends a piece");
        check(last || line_feed != std::string::npos || piece.size() == qyn::output_line_ceiling,
              "a piece ends at a line feed or at the ceiling, but for the stream's last");
        const std::string text = qyn::output_line_text(piece);
        check(qyn::is_valid_utf8(text) && text.find('\n') == std::string::npos,
              "a logged line is UTF-8 without a line feed");
        joined += piece;
    }
    check(joined == stream, "the pieces are the stream, in order, with nothing lost");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto repeats = input.ConsumeIntegral<std::uint16_t>();
    const auto read_size = input.ConsumeIntegralInRange<std::size_t>(1, qyn::output_read_buffer);
    const auto budget = input.ConsumeIntegralInRange<std::size_t>(0, 1024);
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    check_decoding(bytes);
    check_shortening(bytes, budget);
    check_shortening(qyn::decode_utf8_lossy(bytes), budget);
    check_encoding(bytes);

    std::string stream;
    // Most runs read the bytes once; a few repeat them to lines past the ceiling.
    const std::size_t times = repeats >= 0xF000 ? repeats - 0xF000 + 1 : 1;
    for (std::size_t i = 0; i < times && stream.size() + bytes.size() <= longest_stream; ++i) {
        stream += bytes;
    }
    // Long streams are read in big reads, as the reader does: a byte at a time would be slow.
    check_lines(stream, stream.size() > 65536 ? qyn::output_read_buffer : read_size);
    return 0;
}
