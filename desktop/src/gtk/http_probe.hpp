// One GET of a small answer on the UI thread's main loop, with a limit on the whole exchange:
// how the shell asks a server's health route whether the server is up.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gtk/gobject_ptr.hpp"
#include "gtk/timeout.hpp"

namespace qyn::desktop::gtk {

class HttpProbe {
   public:
    struct Answer {
        int status = 0;
        std::string body;
    };
    /// The answer, or nothing when none came in time (refused, reset, no such host, the limit).
    using Done = std::function<void(std::optional<Answer>)>;

    HttpProbe() = default;
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;
    /// A request still in flight is cancelled, and its done is never called.
    ~HttpProbe() { cancel(); }

    /// Sends GET to the address, in place of any request still in flight; done runs once, on
    /// the UI thread, unless the probe is cancelled first. UI thread only.
    void start(const std::string& url, std::chrono::milliseconds limit, Done done);
    void cancel();
    bool in_flight() const { return static_cast<bool>(pending_); }

   private:
    struct Request;
    static void finished(GObject* session, GAsyncResult* result, gpointer data);
    void settle(const std::shared_ptr<Done>& request, std::optional<Answer> answer);

    GObjectPtr<SoupSession> session_;  // made on first use
    GObjectPtr<GCancellable> cancellable_;
    Timeout limit_;
    /// The done of the request in flight; a finished request whose done is no longer this one
    /// was cancelled and reports nothing.
    std::shared_ptr<Done> pending_;
};

}  // namespace qyn::desktop::gtk
