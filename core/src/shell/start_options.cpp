#include "qyn/shell/start_options.hpp"

namespace qyn {

Result<StartOptions> read_tv_start_options(const std::vector<std::string>& arguments) {
    StartOptions options;
    for (const auto& argument : arguments) {
        if (argument != fullscreen_option) {
            return Failure{"unknown option \"" + argument + "\"; qyn-tv takes only " +
                           std::string(fullscreen_option)};
        }
        options.fullscreen = true;
    }
    return options;
}

}  // namespace qyn
