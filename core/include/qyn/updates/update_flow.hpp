// The update check the user starts from the menu: ask, offer, download with progress, install.
#pragma once

#include <string>
#include <string_view>

#include "qyn/config/role.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn {

/// Starts the update flow on a thread of its own and returns at once. An activation while a
/// flow is still running is dropped, on every role.
void start_update_flow(desktop::App& app, Role role);

/// Whether a flow started by start_update_flow is still running.
bool update_flow_running();

/// The flow itself, on the calling thread: check, tell the outcome, offer, and on "Install now"
/// download with the progress window and hand over to the installer. On the admin role the
/// shop server is stopped just before the installer starts. Never throws.
void run_update_flow(desktop::App& app, Role role);

/// The question that offers a newer version.
std::string update_offer_text(std::string_view offered_version, std::string_view installed_version);

}  // namespace qyn
