#include "qyn/os/platform.hpp"

namespace qyn::os {

std::string_view platform_name() {
    return "windows x86_64";
}

std::optional<std::string> signal_name(int) {
    return std::nullopt;  // no signals: a child always ends with an exit code
}

}  // namespace qyn::os
