// Every difference between the GTK and WebKitGTK versions this backend builds against, in one
// place, so that the rest of the backend reads as if there were only one version.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the command bridge needs script message replies (WebKitGTK 2.40 or newer)"
#endif

namespace qyn::desktop::gtk::compat {

/// Keeps WebKit from polling memory use in the background. Call before the first web context
/// exists and before any thread starts, since it sets the process environment.
void stop_memory_pressure_polling();

/// A web view in the given context whose scripts and message handlers come from manager; with
/// a related view, in that view's context and web process.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager,
                            WebKitWebView* related);

/// Runs a script in the page's own world and ignores its result.
void evaluate_script(WebKitWebView* view, const std::string& script);

/// Sets where a download is written, given a local path.
void set_download_destination(WebKitDownload* download, const std::string& path);

/// Whether a response asks to be saved rather than shown (Content-Disposition: attachment).
bool is_attachment(WebKitURIResponse* response);

}  // namespace qyn::desktop::gtk::compat
