#include "qyn/windows/new_window.hpp"

#include <algorithm>

#include "qyn/base/url.hpp"
#include "qyn/windows/fullscreen.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {
namespace {

bool is_fullscreen_requested(const Url& url) {
    if (!url.query) return false;
    const auto fields = parse_form_fields(*url.query);
    return std::any_of(fields.begin(), fields.end(), [](const auto& field) {
        return field.first == "fullscreen" && field.second == "1";
    });
}

}  // namespace

NewWindowRequest classify_new_window_request(std::string_view address) {
    auto url = parse_url(address);
    if (!url || (url->path != "/tv" && url->path != "/tv/")) return NewWindowRequest::other;
    return is_fullscreen_requested(*url) ? NewWindowRequest::tv_fullscreen : NewWindowRequest::tv;
}

void handle_new_window_request(desktop::App& app, const desktop::WindowOpenRequest& request) {
    const NewWindowRequest kind = classify_new_window_request(request.url);
    if (kind == NewWindowRequest::other) return;
    if (request.from_automatic_load && app.window(tv_window_label)->exists()) return;
    switch (kind) {
        case NewWindowRequest::other: return;
        case NewWindowRequest::tv: open_tv_window(app); return;
        case NewWindowRequest::tv_fullscreen:
            // An open TV window is toggled where it is, without taking the focus.
            if (!app.window(tv_window_label)->exists()) open_tv_window(app);
            toggle_fullscreen(app, tv_window_label);
            return;
    }
}

}  // namespace qyn
