// The technician's configuration file: any bytes a hand edit or a damaged disk leaves there.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "property.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/config/shell_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qyn::fuzz::check;
    const std::string_view text = qyn::fuzz::text_of(data, size);
    const auto config = qyn::parse_shell_config(text);
    if (!config) return 0;

    // The reader is stricter than plain JSON, never more lenient.
    check(nlohmann::json::accept(text.begin(), text.end()), "a configuration is JSON text");

    // A configuration that was read is saved as the four-line layout and reads back the same,
    // so that a save never damages the address it keeps.
    const std::string written = qyn::shell_config_text(*config);
    check(qyn::is_valid_utf8(written), "the written file is UTF-8");
    check(std::count(written.begin(), written.end(), '\n') == 3 && written.ends_with('}'),
          "the written file is four lines without a final line break");
    check(qyn::parse_shell_config(written) == config, "a written configuration reads back alike");
    return 0;
}
