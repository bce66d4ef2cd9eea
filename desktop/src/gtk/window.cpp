#include "gtk/window.hpp"

#include <cstdio>
#include <utility>

#include "gtk/app.hpp"
#include "gtk/bridge.hpp"
#include "gtk/compat.hpp"
#include "gtk/crash_reload.hpp"
#include "gtk/guard.hpp"
#include "gtk/menus.hpp"
#include "x11/focus.hpp"

namespace qyn::desktop::gtk {
namespace {

/// Follows one download from its start to its end; owned by the download itself, because a
/// download may outlive the window that started it.
struct DownloadWatch {
    std::function<std::string(const DownloadRequest&)> on_download;
    std::function<void(const std::string&, const std::string&, bool)> on_download_finished;
    std::string url;
    std::string destination;
    bool failed = false;
    bool cancelled = false;

    static gboolean decide(WebKitDownload* download, gchar* suggested_name, gpointer data) {
        auto* watch = static_cast<DownloadWatch*>(data);
        guarded("a download's destination", [&] {
            watch->destination =
                watch->on_download({watch->url, suggested_name ? suggested_name : ""});
        });
        if (watch->destination.empty()) {
            watch->cancelled = true;
            webkit_download_cancel(download);
            return TRUE;
        }
        // The handler chose this exact path (after its own overwrite question, if any).
        webkit_download_set_allow_overwrite(download, TRUE);
        compat::set_download_destination(download, watch->destination);
        return TRUE;
    }

    static void failed_signal(WebKitDownload*, GError*, gpointer data) {
        static_cast<DownloadWatch*>(data)->failed = true;
    }

    static void finished(WebKitDownload*, gpointer data) {
        auto* watch = static_cast<DownloadWatch*>(data);
        if (watch->cancelled || !watch->on_download_finished) return;
        guarded("a finished download", [&] {
            // A failed download may have left nothing, or a part, at the destination.
            watch->on_download_finished(watch->url, watch->failed ? "" : watch->destination,
                                        !watch->failed);
        });
    }
};

/// How long the pointer may rest over a full-screen window before it is hidden.
constexpr std::chrono::seconds pointer_rest_before_hiding{3};

/// The height the menu bar will take, known before the window is shown.
int menu_bar_height(GtkWidget* bar) {
    if (!gtk_widget_get_visible(bar)) return 0;
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_height(bar, &minimum, &natural);
    return natural;
}

}  // namespace

NativeWindow::NativeWindow(GtkApp& app, const WindowOptions& options)
    : app_(app),
      label_(options.label),
      first_url_(options.url),
      own_menu_(options.menu),
      placed_at_(options.position),
      on_new_window_(options.on_new_window),
      on_zoom_changed_(options.on_zoom_changed),
      on_download_(options.on_download),
      on_download_finished_(options.on_download_finished),
      content_(webkit_user_content_manager_new()) {
    if (label_.empty()) throw Error("a window needs a label");
    if (app_.may_call_commands(label_)) install_bridge(content_.get(), app_.bridge_server());
    for (const auto& script : options.init_scripts) {
        // User scripts run before the document's own, are not subject to its content security
        // policy, and with TOP_FRAME never reach nested frames.
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_.get(), user_script);
        webkit_user_script_unref(user_script);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(gtk_window(), options.title.c_str());
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), column);
    menu_bar_ = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(column), menu_bar_, FALSE, FALSE, 0);
    // Pages drawn in software share no web process. There, WebKitGTK 2.50's shared process
    // crashes each time the full-screen TV window closes, so the admin window's page loads
    // again and loses what the user had typed; and now and then the admin window's view stays
    // blank for good once the full-screen TV window has covered it. Neither happens with a
    // process of each, nor with pages drawn through the GPU.
    const NativeWindow* related =
        options.share_web_process_with && app_.drawing().drawing != Drawing::software
            ? app_.find_window(*options.share_web_process_with)
            : nullptr;
    view_ = compat::new_web_view(app_.web_context(), content_.get(),
                                 related ? related->view() : nullptr);
    if (app_.drawing().drawing == Drawing::software) {
        // From the view's first page on, and for its whole life: see drawing.hpp.
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // WebKit's pop-up blocker would swallow a script's request that no click started (a shop
    // server opening its display from a timer after sign-in). Let every request through to the
    // new-window path, which reports it and refuses it: no page opens a window by itself.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(view_), TRUE);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_widget_show(column);
    gtk_widget_show(GTK_WIDGET(view_));
    show_menu(own_menu_ ? own_menu_ : app_.app_menu());

    // The inner size is the web view's; the window adds the menu bar's height to it.
    const Size inner = options.inner_size;
    if (options.resizable) {
        if (inner.width > 0 && inner.height > 0) {
            gtk_window_set_default_size(gtk_window(), inner.width,
                                        inner.height + menu_bar_height(menu_bar_));
        }
    } else {
        gtk_window_set_resizable(gtk_window(), FALSE);
        if (inner.width > 0 && inner.height > 0) {
            gtk_widget_set_size_request(GTK_WIDGET(view_), inner.width, inner.height);
        }
    }
    if (options.centered) gtk_window_set_position(gtk_window(), GTK_WIN_POS_CENTER);
    if (options.position) gtk_window_move(gtk_window(), options.position->x, options.position->y);
    if (options.always_on_top) gtk_window_set_keep_above(gtk_window(), TRUE);
    if (options.fullscreen) set_fullscreen(true);

    g_signal_connect(window_, "destroy", G_CALLBACK(&NativeWindow::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&NativeWindow::on_window_state),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&NativeWindow::on_create), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&NativeWindow::on_uri_changed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&NativeWindow::on_load_failed), this);
    // Before the web view sees the key: a page cannot keep the user from reloading it.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&NativeWindow::on_key_press), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&NativeWindow::on_pointer_motion),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&NativeWindow::on_web_process_terminated), this);

    if (options.server_pages) {
        recovery_ = std::make_unique<LoadRecovery>(
            view_, *options.server_pages,
            [this](std::string url) { mark_automatic_load(std::move(url)); });
    }
    webkit_web_view_set_zoom_level(view_, usable_zoom_level(options.zoom_level));
    webkit_web_view_load_uri(view_, options.url.c_str());
    if (!options.minimizable || !options.maximizable) {
        offer_window_manager_functions(options.resizable, options.minimizable, options.maximizable);
    }
    gtk_widget_show(window_);
}

void NativeWindow::offer_window_manager_functions(bool resize, bool minimize, bool maximize) {
    // GTK has no setting for these two; the window manager learns them from the Motif hints
    // of the native window, which must exist for that. How far it follows them is its own
    // policy: openbox, for one, keeps offering to minimize whatever the hints say.
    gtk_widget_realize(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    if (!native) return;
    const int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (resize ? GDK_FUNC_RESIZE : 0) |
                          (minimize ? GDK_FUNC_MINIMIZE : 0) | (maximize ? GDK_FUNC_MAXIMIZE : 0);
    gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
}

NativeWindow::~NativeWindow() {
    if (window_) {
        GtkWidget* window = std::exchange(window_, nullptr);
        g_signal_handlers_disconnect_by_data(window, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window);
    }
}

void NativeWindow::on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    // Nothing may call back into this object once the widgets are going.
    g_signal_handlers_disconnect_by_data(widget, self);
    g_signal_handlers_disconnect_by_data(self->view_, self);
    self->window_ = nullptr;
    guarded("closing a window", [&] { self->app_.window_destroyed(self); });
}

gboolean NativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (std::exchange(self->fullscreen_, fullscreen) == fullscreen) return FALSE;
    guarded("a window's full screen", [&] {
        if (fullscreen) {
            self->idle_inhibitor_ = std::make_unique<wayland::IdleInhibitor>(self->window_);
            self->pointer_moved();
        } else {
            self->idle_inhibitor_.reset();
            self->pointer_rest_.cancel();
            self->show_pointer();
        }
        self->app_.window_changed();
    });
    return FALSE;
}

gboolean NativeWindow::on_pointer_motion(GtkWidget*, GdkEventMotion*, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    if (self->fullscreen_) guarded("a pointer motion", [&] { self->pointer_moved(); });
    return FALSE;  // the page sees every motion
}

void NativeWindow::pointer_moved() {
    show_pointer();
    pointer_rest_.start(pointer_rest_before_hiding, [this] { hide_pointer(); });
}

void NativeWindow::hide_pointer() {
    // WebKit sets the page's cursor on the view's own window, so that is where it is replaced.
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
    if (!target || pointer_hidden_) return;
    GObjectPtr<GdkCursor> blank(gdk_cursor_new_from_name(gdk_window_get_display(target), "none"));
    if (!blank) return;
    page_cursor_ = GObjectPtr<GdkCursor>::ref(gdk_window_get_cursor(target));
    gdk_window_set_cursor(target, blank.get());
    pointer_hidden_ = true;
}

void NativeWindow::show_pointer() {
    if (!std::exchange(pointer_hidden_, false)) return;
    if (GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_))) {
        gdk_window_set_cursor(target, page_cursor_.get());
    }
    page_cursor_ = {};
}

void NativeWindow::on_uri_changed(WebKitWebView*, GParamSpec*, gpointer data) {
    static_cast<NativeWindow*>(data)->app_.window_changed();
}

void NativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    guarded("a page load", [&] { self->load_changed(event); });
}

void NativeWindow::load_changed(WebKitLoadEvent event) {
    const char* uri = webkit_web_view_get_uri(view_);
    switch (event) {
        case WEBKIT_LOAD_COMMITTED:
            document_loaded_by_shell_ = std::exchange(automatic_load_, std::nullopt).has_value();
            if (recovery_) recovery_->committed(uri);
            break;
        case WEBKIT_LOAD_FINISHED: app_.page_loaded(); break;
        default: break;
    }
}

gboolean NativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    bool taken_over = false;
    guarded("a page that could not be loaded", [&] {
        self->automatic_load_.reset();
        taken_over = self->recovery_ && self->recovery_->take_over(uri, error);
    });
    return taken_over;
}

void NativeWindow::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // asked for, and never by us
    guarded("loading a page again after its web process ended",
            [&] { static_cast<NativeWindow*>(data)->load_again_after_crash(); });
}

void NativeWindow::load_again_after_crash() {
    // The view keeps showing the last picture of the page, with nothing behind it: no script
    // runs, so the start page never hands over, and the shop's page takes no click. The page
    // loads again in a new web process.
    const auto now = std::chrono::steady_clock::now();
    reload_delay_ = reload_delay_after_crash(
        reload_delay_, last_crash_ ? std::optional(now - *last_crash_) : std::nullopt);
    last_crash_ = now;
    const char* current = webkit_web_view_get_uri(view_);
    const std::string url = current && *current ? current : first_url_;
    // Not the address: a shop page's may carry a token.
    std::fprintf(stderr, "qyn: the web process of window \"%s\" ended; its page loads again\n",
                 label_.c_str());
    reload_.start(reload_delay_, [this, url] {
        mark_automatic_load(url);
        webkit_web_view_load_uri(view_, url.c_str());
    });
}

void NativeWindow::refuse_new_window(WebKitNavigationAction* action) {
    // Pages never get a second window of their own; the shell decides what to open.
    guarded("a new-window request", [&] {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!on_new_window_) return;
        on_new_window_({uri ? uri : "", document_loaded_by_shell_ &&
                                            !webkit_navigation_action_is_user_gesture(action)});
    });
}

bool NativeWindow::decide_navigation(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (recovery_ && !recovery_->allows_navigation(uri)) return false;
    // Another navigation takes the place of the shell's own load; a redirect carries it on.
    if (automatic_load_ && !webkit_navigation_action_is_redirect(action) &&
        (!uri || *automatic_load_ != uri)) {
        automatic_load_.reset();
    }
    return true;
}

gboolean NativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // As in a browser: what asks to be saved, or cannot be shown, is downloaded.
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!compat::is_attachment(
                webkit_response_policy_decision_get_response(response_decision)) &&
            webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
            return FALSE;
        }
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* self = static_cast<NativeWindow*>(data);
        bool go_ahead = true;
        guarded("a navigation", [&] {
            go_ahead =
                self->decide_navigation(webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        });
        if (go_ahead) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    static_cast<NativeWindow*>(data)->refuse_new_window(
        webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* NativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // Not every request passes the new-window policy first (window.open does not); refused
    // there, a request never gets here, so none is reported twice.
    static_cast<NativeWindow*>(data)->refuse_new_window(action);
    return nullptr;
}

void NativeWindow::show_menu(const std::optional<Menu>& menu) {
    fill_menu_bar(GTK_MENU_SHELL(menu_bar_), menu.value_or(Menu{}));
    has_menu_items_ = menu && !menu->items.empty();
    update_menu_bar();
}

void NativeWindow::set_menu_visible(bool visible) {
    menu_visible_ = visible;
    update_menu_bar();
}

void NativeWindow::update_menu_bar() {
    gtk_widget_set_visible(menu_bar_, menu_visible_ && has_menu_items_);
}

void NativeWindow::set_fullscreen(bool fullscreen) {
    if (!fullscreen) {
        gtk_window_unfullscreen(gtk_window());
    } else if (const auto monitor = monitor_to_fill()) {
        gtk_window_fullscreen_on_monitor(gtk_window(), gtk_window_get_screen(gtk_window()),
                                         *monitor);
    } else {
        gtk_window_fullscreen(gtk_window());
    }
}

std::optional<int> NativeWindow::monitor_to_fill() const {
    // On X11 the window stands where it was placed, and full screen fills the monitor it is on.
    // A Wayland compositor puts a window where it likes and ignores the position, so a window
    // meant for a monitor gets there the one way such a display allows: full screen on it.
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (!placed_at_ || x11::is_x11(display)) return std::nullopt;
    GdkMonitor* wanted = gdk_display_get_monitor_at_point(display, placed_at_->x, placed_at_->y);
    for (int index = 0; wanted && index < gdk_display_get_n_monitors(display); ++index) {
        if (gdk_display_get_monitor(display, index) == wanted) return index;
    }
    return std::nullopt;
}

void NativeWindow::present(const std::string& activation_token) {
    x11::present(gtk_window(), activation_token);
}

void NativeWindow::track_download(WebKitDownload* download) {
    if (!on_download_) return;  // WebKit's own choice: the user's download folder
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    auto* watch = new DownloadWatch{on_download_, on_download_finished_, uri ? uri : "", {}};
    g_object_set_data_full(G_OBJECT(download), "qyn-download-watch", watch,
                           [](gpointer data) { delete static_cast<DownloadWatch*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&DownloadWatch::decide), watch);
    g_signal_connect(download, "failed", G_CALLBACK(&DownloadWatch::failed_signal), watch);
    g_signal_connect(download, "finished", G_CALLBACK(&DownloadWatch::finished), watch);
}

void NativeWindow::close() {
    if (window_) gtk_widget_destroy(window_);
}

gboolean NativeWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    bool handled = false;
    guarded("a page key", [&] {
        if (self->app_.shortcuts().window_key(*event)) {
            handled = true;
            return;
        }
        const auto key = page_key(event->keyval, static_cast<GdkModifierType>(event->state));
        handled = key && self->handle_page_key(*key);
    });
    return handled;
}

bool NativeWindow::handle_page_key(PageKey key) {
    switch (key) {
        case PageKey::reload:
        case PageKey::reload_bypassing_cache:
            // Only the server's pages: the shell's own pages have their own ways to try again.
            if (!recovery_) return false;
            if (recovery_->waiting()) {
                recovery_->load_now();  // the page that failed, not the waiting page
                return true;
            }
            if (!recovery_->is_server_page(webkit_web_view_get_uri(view_))) return false;
            if (key == PageKey::reload) {
                webkit_web_view_reload(view_);
            } else {
                webkit_web_view_reload_bypass_cache(view_);
            }
            return true;
        case PageKey::zoom_in:
        case PageKey::zoom_out:
        case PageKey::zoom_reset: {
            if (!on_zoom_changed_) return false;
            const double level = next_zoom_level(webkit_web_view_get_zoom_level(view_), key);
            webkit_web_view_set_zoom_level(view_, level);
            on_zoom_changed_(level);
            return true;
        }
    }
    return false;
}

// The handle -----------------------------------------------------------------------------

namespace {

class WindowHandle final : public Window {
   public:
    WindowHandle(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    bool exists() const override {
        return ask(false, [](NativeWindow&) { return true; });
    }
    void set_focus() override {
        act([&](NativeWindow& window) { window.present(app_.activation_token()); });
    }
    bool has_focus() const override {
        return ask(false, [](NativeWindow& window) {
            return x11::has_keyboard_focus(window.gtk_window());
        });
    }
    std::string url() const override {
        return ask(std::string(), [](NativeWindow& window) {
            const char* uri = webkit_web_view_get_uri(window.view());
            return std::string(uri ? uri : "");
        });
    }
    void navigate(const std::string& url) override {
        act([&](NativeWindow& window) { webkit_web_view_load_uri(window.view(), url.c_str()); });
    }
    void eval(const std::string& script) override {
        act([&](NativeWindow& window) { compat::evaluate_script(window.view(), script); });
    }
    bool is_fullscreen() const override {
        return ask(false, [](NativeWindow& window) { return window.is_fullscreen(); });
    }
    void set_fullscreen(bool fullscreen) override {
        act([&](NativeWindow& window) { window.set_fullscreen(fullscreen); });
    }
    void set_menu_visible(bool visible) override {
        act([&](NativeWindow& window) { window.set_menu_visible(visible); });
    }
    void close() override {
        act([](NativeWindow& window) { window.close(); });
    }

   private:
    template <class Result, class Query>
    Result ask(Result fallback, Query query) const {
        Result result = std::move(fallback);
        app_.ui().run([&] {
            if (NativeWindow* window = app_.find_window(label_)) result = query(*window);
        });
        return result;
    }
    template <class Action>
    void act(Action action) const {
        app_.ui().run([&] {
            if (NativeWindow* window = app_.find_window(label_)) action(*window);
        });
    }

    GtkApp& app_;
    const std::string label_;
};

}  // namespace

std::shared_ptr<Window> window_handle(GtkApp& app, std::string label) {
    return std::make_shared<WindowHandle>(app, std::move(label));
}

}  // namespace qyn::desktop::gtk
