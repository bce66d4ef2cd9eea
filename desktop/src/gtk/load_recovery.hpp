// A window's way back from a server page that could not be loaded. When the main-frame load of
// one of the shop server's pages fails for a network reason, the window shows the shell's
// waiting page instead of the engine's error page, asks the server's health route on a
// growing beat whether the server is up again, and then loads the page that failed, with no
// click. The health probe lives here, in the host, and not in the waiting page: a window
// without the command bridge (the TV window) can learn what the supervisor does only from the
// host, which therefore looks on a beat anyway; on the same beat it probes, and it keeps the
// address that failed to itself, so the page is a plain view of its own address and never
// decides to go anywhere on its own.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "gtk/http_probe.hpp"
#include "gtk/timeout.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn::desktop::gtk {

/// Whether a failed load failed for a network reason: refused, reset, closed before the answer,
/// timed out, unreachable, a name that did not resolve. A cancelled load, a refused download, a
/// certificate or a malformed answer are not that.
bool is_network_failure(const GError* error);

/// The waiting page's address for the page that failed and what is known about the server.
std::string waiting_page_address(const std::string& waiting_page, const std::string& failed_url,
                                 const std::string& state);

/// The first look at the health route comes a second after the failure; each later one a
/// little later than the one before, up to a few seconds apart.
inline constexpr std::chrono::milliseconds first_probe_delay{1000};
inline constexpr std::chrono::milliseconds longest_probe_delay{5000};
/// How long one look may take, the answer's body included; the start page allows the same.
inline constexpr std::chrono::milliseconds probe_limit{3000};

inline std::chrono::milliseconds next_probe_delay(std::chrono::milliseconds previous) {
    if (previous < first_probe_delay) return first_probe_delay;
    return std::min(previous * 3 / 2, longest_probe_delay);
}

class LoadRecovery {
   public:
    /// marks_automatic_load hears the address of each load the recovery starts by itself, just
    /// before it starts.
    LoadRecovery(WebKitWebView* view, ServerPages pages,
                 std::function<void(std::string url)> marks_automatic_load);
    LoadRecovery(const LoadRecovery&) = delete;
    LoadRecovery& operator=(const LoadRecovery&) = delete;

    bool is_server_page(const char* uri) const;
    /// Whether the view shows the waiting page for a page that failed.
    bool waiting() const { return failed_url_.has_value() && showing_waiting_page_; }

    /// A main-frame load failed: true when the waiting page takes the failed page's place, so
    /// the engine must show no error page of its own.
    bool take_over(const char* uri, const GError* error);
    /// A document was committed in the view: anything but the waiting page ends the wait.
    void committed(const char* uri);
    /// Whether the document in the view may navigate there: the waiting page only to the
    /// address that failed or to the shell's own pages, whatever its own address says.
    bool allows_navigation(const char* uri) const;
    /// Loads the page that failed at once: the user asked (F5 on the waiting page).
    void load_now();

   private:
    void show_waiting_page();
    void schedule_probe(std::chrono::milliseconds delay);
    void probe();
    void heard(const std::optional<HttpProbe::Answer>& answer);
    /// Sends the waiting page to the address without a history entry of its own, so that Back
    /// never leads to a waiting page.
    void replace_location(const std::string& url);
    std::string state() const;

    WebKitWebView* const view_;
    const ServerPages pages_;
    const std::function<void(std::string url)> marks_automatic_load_;

    std::optional<std::string> failed_url_;
    std::string health_route_;
    /// The waiting page's address as last set, with the state it tells.
    std::string waiting_address_;
    bool showing_waiting_page_ = false;
    std::chrono::milliseconds probe_delay_{0};
    Timeout next_probe_;
    HttpProbe health_;
};

}  // namespace qyn::desktop::gtk
