// What a role's executable is asked for on its command line. The tv role takes one option, so
// that a display can start full screen at login; the other roles take none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qyn/base/result.hpp"

namespace qyn {

inline constexpr std::string_view fullscreen_option = "--fullscreen";

struct StartOptions {
    /// The main window opens full screen.
    bool fullscreen = false;
};

/// The tv role's options from its arguments (the program's name left out), or the message for
/// an argument it does not know.
Result<StartOptions> read_tv_start_options(const std::vector<std::string>& arguments);

}  // namespace qyn
