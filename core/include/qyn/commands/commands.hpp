// The page commands: the one handler the bridge hands every call to.
#pragma once

#include <optional>

#include "qyn/desktop/application.hpp"
#include "qyn/supervision/app_state.hpp"

namespace qyn {

/// Answers one page call; std::nullopt when the name is not one of the commands, which the
/// framework then rejects with its own message.
std::optional<desktop::Answer> dispatch_command(desktop::App& app, const AppState& state,
                                                const desktop::Invocation& call);

}  // namespace qyn
