// The update check the user starts from the menu: ask, offer, download with progress, install.
#pragma once

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

/// Starts the update flow on a thread of its own and returns at once. An activation while a
/// flow is still running is dropped, on every role.
void start_update_flow(desktop::App& app, Role role);

}  // namespace qyn
