// The command bridge: window.__QYN_IPC__.invoke(command, args) in the pages of the asset
// origin, answered by the application's command handler.
//
// WebKitGTK tells a message handler neither the frame nor the origin a message came from, so
// the way in is closed four times over: only the windows that the page permissions name
// (Context::command_windows) get the bridge at all, and a message is answered only when it
// comes from one of them; there the handler exists only in an isolated script world whose one
// script is injected only into top-frame documents of the asset origin; the page's own world
// gets only a small shim that talks to that script through DOM events; and every message is
// checked against the address the sending view shows at that moment.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "qyn/desktop/application.hpp"

namespace qyn::desktop::gtk {

/// Serves one call for the view whose content manager received it; answers the reply
/// envelope ({"ok": bool, "value": JSON}) as text.
using BridgeServer =
    std::function<std::string(WebKitUserContentManager* manager, std::string_view request)>;

/// Adds the bridge's scripts and handler to a view's content manager. The server must stay
/// valid for as long as the manager lives.
void install_bridge(WebKitUserContentManager* manager, const BridgeServer* server);

/// Whether a document at this address may reach the commands.
bool is_asset_document(const char* uri);

/// Turns one request ({"command": text, "args": object}) into the reply envelope.
std::string answer_call(App& app, const CommandHandler& handler, std::string_view request);

}  // namespace qyn::desktop::gtk
