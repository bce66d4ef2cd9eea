// Placeholder until the command table lands.
#include "qyn/lib/commands.hpp"

namespace qyn {

std::optional<desktop::Answer> dispatch_command(desktop::App&, const AppState&,
                                                const desktop::Invocation&) {
    return std::nullopt;
}

}  // namespace qyn
