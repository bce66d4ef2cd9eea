// One native window: a GtkWindow holding the menu bar above one web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gtk/gobject_ptr.hpp"
#include "gtk/load_recovery.hpp"
#include "gtk/page_keys.hpp"
#include "gtk/timeout.hpp"
#include "qyn/desktop/application.hpp"
#include "wayland/idle_inhibit.hpp"

namespace qyn::desktop::gtk {

class GtkApp;

class NativeWindow {
   public:
    /// Builds and shows the window (UI thread). Throws Error when it cannot be built.
    NativeWindow(GtkApp& app, const WindowOptions& options);
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;
    ~NativeWindow();

    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    WebKitUserContentManager* content_manager() const { return content_.get(); }
    bool has_own_menu() const { return own_menu_.has_value(); }
    /// A present made now, with the activation token of the start that asked for it (empty
    /// for none).
    void present(const std::string& activation_token);

    /// Shows the menu in the bar; nothing shows the bar empty.
    void show_menu(const std::optional<Menu>& menu);
    void set_menu_visible(bool visible);
    bool is_fullscreen() const { return fullscreen_; }
    void set_fullscreen(bool fullscreen);
    /// Takes over a download this window's page started.
    void track_download(WebKitDownload* download);
    void close();

   private:
    static void on_destroy(GtkWidget* widget, gpointer data);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
    static void on_uri_changed(WebKitWebView* view, GParamSpec* property, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                   GError* error, gpointer data);
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data);
    static gboolean on_pointer_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
    void refuse_new_window(WebKitNavigationAction* action);
    void load_changed(WebKitLoadEvent event);
    /// Whether a navigation of the page may go ahead.
    bool decide_navigation(WebKitNavigationAction* action);
    /// Tells the window manager which of its functions the window offers (move and close
    /// always).
    void offer_window_manager_functions(bool resize, bool minimize, bool maximize);
    void load_again_after_crash();
    /// The load of this address that starts next is the shell's own doing.
    void mark_automatic_load(std::string url) { automatic_load_ = std::move(url); }
    /// What the reload and zoom keys do; true when the key was one of them here.
    bool handle_page_key(PageKey key);
    void update_menu_bar();
    /// Over a full-screen window the pointer goes once it has rested a while, and comes back
    /// when it moves: nobody watching a display wants an arrow in the middle of the picture.
    void pointer_moved();
    void hide_pointer();
    void show_pointer();
    /// The number of the monitor the window was placed on, for a display on which windows
    /// cannot place themselves; nothing where the window manager honours the position.
    std::optional<int> monitor_to_fill() const;

    GtkApp& app_;
    const std::string label_;
    const std::string first_url_;
    std::optional<Menu> own_menu_;
    const std::optional<Position> placed_at_;
    std::function<void(const WindowOpenRequest&)> on_new_window_;
    std::function<void(double)> on_zoom_changed_;
    std::function<std::string(const DownloadRequest&)> on_download_;
    std::function<void(const std::string&, const std::string&, bool)> on_download_finished_;

    GObjectPtr<WebKitUserContentManager> content_;
    GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
    GtkWidget* menu_bar_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool menu_visible_ = true;
    bool has_menu_items_ = false;
    bool fullscreen_ = false;
    /// Keeps a Wayland display awake while the window is full screen.
    std::unique_ptr<wayland::IdleInhibitor> idle_inhibitor_;
    Timeout pointer_rest_;
    bool pointer_hidden_ = false;
    /// The page's cursor while the pointer is hidden, given back when it moves again.
    GObjectPtr<GdkCursor> page_cursor_;
    /// The page's next load after its web process crashed, and when the last crash was.
    Timeout reload_;
    std::chrono::milliseconds reload_delay_{0};
    std::optional<std::chrono::steady_clock::time_point> last_crash_;
    /// The address of a load the shell started by itself (a page back after a failure or a
    /// crash) until it commits, and whether the document shown came from such a load rather
    /// than from the user or the page.
    std::optional<std::string> automatic_load_;
    bool document_loaded_by_shell_ = false;
    /// For windows that show the shop server's pages.
    std::unique_ptr<LoadRecovery> recovery_;
};

/// The handle the core holds: a label, looked up anew on every call.
std::shared_ptr<Window> window_handle(GtkApp& app, std::string label);

}  // namespace qyn::desktop::gtk
