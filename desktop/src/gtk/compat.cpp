#include "gtk/compat.hpp"

#include <cstdio>

#include "gtk/gobject_ptr.hpp"

namespace qyn::desktop::gtk::compat {

void stop_memory_pressure_polling() {
    // WebKitGTK watches memory on two timers for as long as it runs: the UI process reads the
    // system's and its cgroup's memory files every few seconds (byte by byte, about a thousand
    // reads a look), and every web process reads the whole of its own /proc/self/smaps every
    // 30 seconds. What either would do about it is empty caches that, with the one page the
    // shell shows, hold a few megabytes. The API can lengthen the second timer
    // (WebKitMemoryPressureSettings) but has no switch for the first; this variable ends both
    // (2.50 reads it when it makes its first web context and when it starts a web process, so
    // it stays set for the life of the process).
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", TRUE);
}

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager,
                            WebKitWebView* related) {
    // A related view takes its context, and its web process, from the view it relates to.
    if (related) {
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                            "user-content-manager", manager, nullptr));
    }
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", manager, nullptr));
}

void evaluate_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GErrorPtr error;
            GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
            if (error) {
                // Nobody waits for the outcome; a failing script is still worth a line.
                std::fprintf(stderr, "qyn: a script in a page failed: %s\n",
                             error.message().c_str());
            }
        },
        nullptr);
}

void set_download_destination(WebKitDownload* download, const std::string& path) {
    // The 4.1 API takes a local path; the 4.0 API, which this backend does not build
    // against, takes a file:// URI here.
    webkit_download_set_destination(download, path.c_str());
}

bool is_attachment(WebKitURIResponse* response) {
    // The 4.1 API hands out libsoup 3 headers; 4.0 handed out libsoup 2 ones.
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return false;
    char* disposition = nullptr;
    const bool parsed =
        soup_message_headers_get_content_disposition(headers, &disposition, nullptr);
    const bool attachment =
        parsed && disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

}  // namespace qyn::desktop::gtk::compat
