#include "gtk/load_recovery.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "gtk/bridge.hpp"
#include "gtk/compat.hpp"
#include "gtk/gobject_ptr.hpp"

namespace qyn::desktop::gtk {
namespace {

std::string form_encoded(const std::string& text) {
    // Everything but the unreserved characters, so that "&", "=", "+" and "#" in the address
    // come back as they were.
    return take_string(g_uri_escape_string(text.c_str(), nullptr, FALSE));
}

std::string fragment_field(const char* fragment, const char* name) {
    GHashTable* fields = g_uri_parse_params(fragment, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
    if (!fields) return {};
    const auto* value = static_cast<const char*>(g_hash_table_lookup(fields, name));
    std::string found = value ? value : "";
    g_hash_table_unref(fields);
    return found;
}

}  // namespace

bool is_network_failure(const GError* error) {
    if (!error) return false;
    if (error->domain == G_RESOLVER_ERROR) {
        return error->code == G_RESOLVER_ERROR_NOT_FOUND ||
               error->code == G_RESOLVER_ERROR_TEMPORARY_FAILURE;
    }
    if (error->domain != G_IO_ERROR) return false;
    switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_CONNECTION_CLOSED:  // a reset, also reported as a broken pipe
        // Closed before the answer came: so ends a request that a server was working on when
        // it ended, where the request came on a new connection. On a connection used before,
        // the engine sends the request once more, and is refused.
        case G_IO_ERROR_PARTIAL_INPUT:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_HOST_NOT_FOUND:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_PROXY_FAILED: return true;
        default: return false;
    }
}

std::string waiting_page_address(const std::string& waiting_page, const std::string& failed_url,
                                 const std::string& state) {
    std::string address = waiting_page + "#address=" + form_encoded(failed_url);
    if (!state.empty()) address += "&server=" + form_encoded(state);
    return address;
}

LoadRecovery::LoadRecovery(WebKitWebView* view, ServerPages pages,
                           std::function<void(std::string url)> marks_automatic_load)
    : view_(view),
      pages_(std::move(pages)),
      marks_automatic_load_(std::move(marks_automatic_load)) {}

bool LoadRecovery::is_server_page(const char* uri) const {
    return uri && pages_.health_route && pages_.health_route(uri).has_value();
}

bool LoadRecovery::take_over(const char* uri, const GError* error) {
    if (!uri || !is_network_failure(error) || !pages_.health_route) return false;
    auto route = pages_.health_route(uri);
    if (!route) return false;
    // The page that failed, loaded from the waiting page (once the server answered as healthy,
    // or by the user) and failed again: the beat goes on as it was, so that a server whose
    // health route answers while its pages fail is not asked again and again every second.
    const bool failed_again = showing_waiting_page_ && failed_url_ == uri;
    failed_url_ = uri;
    health_route_ = std::move(*route);
    show_waiting_page();
    if (failed_again) return true;
    // A new failure starts the beat from the beginning: the server may be just about back.
    health_.cancel();
    probe_delay_ = std::chrono::milliseconds(0);
    schedule_probe(probe_delay_ = next_probe_delay(probe_delay_));
    return true;
}

void LoadRecovery::show_waiting_page() {
    waiting_address_ = waiting_page_address(pages_.waiting_page, *failed_url_, state());
    if (showing_waiting_page_) {
        // A load from the waiting page failed again; the page stays and only learns the news.
        replace_location(waiting_address_);
    } else {
        webkit_web_view_load_uri(view_, waiting_address_.c_str());
    }
}

void LoadRecovery::committed(const char* uri) {
    const std::string prefix = pages_.waiting_page + "#";
    showing_waiting_page_ =
        uri && is_asset_document(uri) && std::string_view(uri).starts_with(prefix);
    if (!showing_waiting_page_) {
        // The page is back, or the user went elsewhere: nothing to wait for any more.
        failed_url_.reset();
        next_probe_.cancel();
        health_.cancel();
        return;
    }
    if (failed_url_) return;
    // A waiting page that came back by Back or Forward names the page it waited for. It is
    // taken at its word only for one of this window's server pages.
    const std::string address = fragment_field(uri + prefix.size(), "address");
    auto route = pages_.health_route ? pages_.health_route(address) : std::nullopt;
    if (!route) return;
    failed_url_ = address;
    health_route_ = std::move(*route);
    waiting_address_ = uri;
    schedule_probe(probe_delay_ = first_probe_delay);
}

bool LoadRecovery::allows_navigation(const char* uri) const {
    if (!showing_waiting_page_ || !uri) return true;
    return is_asset_document(uri) || (failed_url_ && *failed_url_ == uri);
}

void LoadRecovery::load_now() {
    if (!waiting()) return;
    replace_location(*failed_url_);
}

void LoadRecovery::schedule_probe(std::chrono::milliseconds delay) {
    next_probe_.start(delay, [this] { probe(); });
}

void LoadRecovery::probe() {
    if (!failed_url_) return;
    // A load under way (the page coming back, or the user's) is left to finish: a new one
    // would only start it over.
    if (webkit_web_view_is_loading(view_)) {
        schedule_probe(probe_delay_);
        return;
    }
    health_.start(health_route_, probe_limit,
                  [this](std::optional<HttpProbe::Answer> answer) { heard(answer); });
}

void LoadRecovery::heard(const std::optional<HttpProbe::Answer>& answer) {
    if (!failed_url_) return;
    if (answer && pages_.is_healthy && pages_.is_healthy(answer->status, answer->body) &&
        showing_waiting_page_) {
        marks_automatic_load_(*failed_url_);
        replace_location(*failed_url_);
    } else if (showing_waiting_page_) {
        const std::string address =
            waiting_page_address(pages_.waiting_page, *failed_url_, state());
        if (address != waiting_address_) replace_location(waiting_address_ = address);
    }
    // Looked at again later in any case: the page's load may fail, or never start if its
    // document had gone, and then the next healthy answer tries once more.
    schedule_probe(probe_delay_ = next_probe_delay(probe_delay_));
}

void LoadRecovery::replace_location(const std::string& url) {
    compat::evaluate_script(view_,
                            "location.replace(" + nlohmann::json(url).dump(-1, ' ', true) + ");");
}

std::string LoadRecovery::state() const {
    return pages_.state ? pages_.state() : std::string();
}

}  // namespace qyn::desktop::gtk
