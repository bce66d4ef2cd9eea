// What the admin main window does when a page asks for a new window: the webview never opens
// one of its own; a request for the server's TV page opens the shell's TV window instead.
#pragma once

#include <string>
#include <string_view>

#include "qyn/desktop/application.hpp"

namespace qyn {

enum class NewWindowRequest {
    other,          // refused, nothing else happens
    tv,             // "/tv" or "/tv/": the TV window opens or is focused
    tv_fullscreen,  // the same with the form field fullscreen=1: full screen is toggled
};

NewWindowRequest classify_new_window_request(std::string_view url);

/// The admin main window's answer to a page opening a window: the framework refuses every
/// request; TV requests open or toggle the shell's own TV window instead. A request from a page
/// the shell loaded again by itself leaves an open TV window as it is: loading the page again
/// must not undo what the user did with that window meanwhile (a toggle would take it out of
/// full screen); a TV window that is not open opens as the page asks.
void handle_new_window_request(desktop::App& app, const desktop::WindowOpenRequest& request);

}  // namespace qyn
