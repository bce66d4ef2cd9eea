/*
 * Linux names: a fixed platform string, and signal abbreviations from sigabbrev_np, with nothing
 * for unknown numbers.
 */
#include <string.h>

#include "qyn/os/platform.hpp"

namespace qyn::os {

std::string_view platform_name() {
    return "linux x86_64";
}

std::optional<std::string> signal_name(int signal) {
    const char* name = ::sigabbrev_np(signal);
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

}  // namespace qyn::os
