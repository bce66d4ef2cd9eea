#include "gtk/http_probe.hpp"

#include <utility>

#include "gtk/guard.hpp"

namespace qyn::desktop::gtk {

/// What an exchange in flight carries to its end: it may end after its probe has gone, so it
/// holds its message and a weak claim on its done, never the probe itself.
struct HttpProbe::Request {
    GObjectPtr<SoupMessage> message;
    std::weak_ptr<Done> done;
    HttpProbe* probe;
};

void HttpProbe::start(const std::string& url, std::chrono::milliseconds limit, Done done) {
    cancel();
    GObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
    auto request = std::make_shared<Done>(std::move(done));
    if (!message) {  // not an address libsoup can send to: as good as no answer
        (*request)(std::nullopt);
        return;
    }
    if (!session_) session_ = GObjectPtr<SoupSession>(soup_session_new());
    cancellable_ = GObjectPtr<GCancellable>(g_cancellable_new());
    pending_ = request;
    // The limit covers the whole exchange, body included, like the start page's probe.
    limit_.start(limit, [this, request] {
        g_cancellable_cancel(cancellable_.get());
        settle(request, std::nullopt);
    });
    soup_session_send_and_read_async(session_.get(), message.get(), G_PRIORITY_DEFAULT,
                                     cancellable_.get(), &HttpProbe::finished,
                                     new Request{message, request, this});
}

void HttpProbe::cancel() {
    limit_.cancel();
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    pending_.reset();
}

void HttpProbe::finished(GObject* session, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Request> request(static_cast<Request*>(data));
    GErrorPtr error;
    GBytesPtr body(soup_session_send_and_read_finish(SOUP_SESSION(session), result, error.out()));
    const std::shared_ptr<Done> done = request->done.lock();
    if (!done) return;  // cancelled, or its probe is gone
    std::optional<Answer> answer;
    if (body) {
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
        answer = Answer{static_cast<int>(soup_message_get_status(request->message.get())),
                        std::string(bytes ? bytes : "", size)};
    }
    request->probe->settle(done, std::move(answer));
}

void HttpProbe::settle(const std::shared_ptr<Done>& request, std::optional<Answer> answer) {
    if (pending_ != request) return;
    limit_.cancel();
    pending_.reset();
    // Cleared first: done may start the next probe.
    guarded("a health probe's answer", [&] { (*request)(std::move(answer)); });
}

}  // namespace qyn::desktop::gtk
