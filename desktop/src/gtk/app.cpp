#include "gtk/app.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "gtk/compat.hpp"
#include "gtk/guard.hpp"
#include "gtk/menus.hpp"
#include "gtk/scheme.hpp"
#include "qyn/base/system.hpp"

namespace qyn::desktop::gtk {
namespace {

std::string executable_file() {
    auto path = executable_path();
    return path ? path.value().string() : std::string();
}

os::SecondStart this_start() {
    os::SecondStart start;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(cmdline), {}};
    for (size_t begin = 0; begin < raw.size();) {
        const size_t end = raw.find('\0', begin);
        start.argv.push_back(raw.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    start.cwd = take_string(g_get_current_dir());
    // What a launcher gives a program it starts so that its window may take the focus: a later
    // start has no window, so it passes the token on to the copy that has.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (const char* token = g_getenv(name); token && *token) {
            start.activation_token = token;
            break;
        }
    }
    return start;
}

/// WebKit's storage and cache live in the application's own per-user folders.
GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier) {
    GCharPtr data(g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr));
    GCharPtr cache(
        g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr));
    GObjectPtr<WebKitWebsiteDataManager> storage(webkit_website_data_manager_new(
        "base-data-directory", data.get(), "base-cache-directory", cache.get(), nullptr));
    return GObjectPtr<WebKitWebContext>(
        webkit_web_context_new_with_website_data_manager(storage.get()));
}

void set_default_icon() {
    const std::string executable = executable_file();
    if (executable.empty()) return;
    GCharPtr folder(g_path_get_dirname(executable.c_str()));
    GCharPtr icon(g_build_filename(folder.get(), "icons", "128x128.png", nullptr));
    // Without the icon the window keeps the theme's; nothing else depends on it.
    if (g_file_test(icon.get(), G_FILE_TEST_IS_REGULAR)) {
        gtk_window_set_default_icon_from_file(icon.get(), nullptr);
    }
}

}  // namespace

GtkApp::GtkApp(const Context& context, Builder builder,
               std::unique_ptr<os::SingleInstance> instance)
    : context_(context),
      builder_(std::move(builder)),
      drawing_(choose_drawing(probe_drawing())),
      instance_(std::move(instance)),
      web_context_(make_web_context(context.identifier)),
      bridge_server_([this](WebKitUserContentManager* manager, std::string_view request) {
          return serve_page_call(manager, request);
      }),
      dialogs_(ui_, context.product_name),
      shortcuts_([this](const std::string& accelerator) {
          if (builder_.on_global_shortcut) builder_.on_global_shortcut(*this, accelerator);
      }),
      stay_awake_(context.product_name),
      loop_(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref) {
    states_ = builder_.states;
    // One line for support: which way the pages draw, and why.
    std::fprintf(stderr, "qyn: pages draw %s (%s)\n",
                 drawing_.drawing == Drawing::software ? "in software" : "with the GPU",
                 drawing_.reason.c_str());
    g_set_application_name(context_.product_name.c_str());
    set_default_icon();
    install_asset_scheme(web_context_.get(), context_.assets);
    g_signal_connect(web_context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                         auto* self = static_cast<GtkApp*>(data);
                         guarded("a download", [&] {
                             if (NativeWindow* window =
                                     self->find_window(webkit_download_get_web_view(download))) {
                                 window->track_download(download);
                             }
                         });
                     }),
                     this);
}

int GtkApp::run() {
    if (instance_) {
        // Later starts arrive on the instance's own thread and are handled on the UI thread.
        const Status serving = instance_->serve([this](os::SecondStart start) {
            ui_.run([&] {
                // Whatever the handler presents, it presents on behalf of that start.
                activation_token_ = start.activation_token;
                guarded("the second-start handler", [&] {
                    if (builder_.on_second_instance) {
                        builder_.on_second_instance(*this, start.argv, start.cwd);
                    }
                });
                activation_token_.clear();
            });
        });
        if (!serving) throw Error(serving.error());
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            static_cast<GtkApp*>(data)->run_setup();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);

    g_main_loop_run(loop_.get());
    heap_trim_.cancel();

    // From here on other threads get no more UI work, so nothing below can wait on them
    // while they wait on us.
    ui_.close();
    if (instance_) instance_->stop();
    dialogs_.cancel_all();
    shortcuts_.stop();
    close_all_windows();
    stay_awake_.hold(false);
    if (setup_failed_) return 1;
    // A failed setup never had a running application, so only a real ending reports one.
    guarded("the exit hook", [&] {
        if (builder_.on_exit) builder_.on_exit(*this);
    });
    return 0;
}

void GtkApp::run_setup() {
    try {
        if (builder_.setup) builder_.setup(*this);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error while running the application's setup: %s\n", error.what());
        setup_failed_ = true;
        quit();
    } catch (...) {
        std::fputs("error while running the application's setup: unknown exception\n", stderr);
        setup_failed_ = true;
        quit();
    }
}

void GtkApp::quit() {
    if (std::exchange(quitting_, true)) return;
    g_main_loop_quit(loop_.get());
}

void GtkApp::close_all_windows() {
    quitting_ = true;
    // Each window destroys its widgets quietly, without reporting back here.
    auto windows = std::move(windows_);
    windows_.clear();
    windows.clear();
}

void GtkApp::window_destroyed(NativeWindow* window) {
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [&](const auto& entry) { return entry.get() == window; });
    if (found == windows_.end()) return;
    // The window's widget is going away with this signal; the object may go now.
    auto gone = std::move(*found);
    windows_.erase(found);
    gone.reset();
    window_changed();
    if (windows_.empty()) quit();
}

void GtkApp::set_window_change_listener(std::function<void()> listener) {
    ui_.run([&] { window_change_listener_ = std::move(listener); });
}

void GtkApp::window_changed() {
    stay_awake_.hold(std::any_of(windows_.begin(), windows_.end(),
                                 [](const auto& window) { return window->is_fullscreen(); }));
    guarded("a window change listener", [&] {
        if (window_change_listener_) window_change_listener_();
    });
}

void GtkApp::page_loaded() {
    // Building the windows and loading a page leave the heap full of freed but still
    // resident memory (GTK's parsed theme, the web view's set-up, the page's first answers):
    // about 2 MiB of the UI process's 6 on the start page. glibc returns only the free top of
    // the heap by itself; malloc_trim also gives back the free pages below live blocks. It
    // runs once things have settled after a load, at low priority, and a later load while one
    // is pending does not add another.
    if (heap_trim_.pending()) return;
    heap_trim_.start(
        std::chrono::seconds(2), [] { malloc_trim(0); }, G_PRIORITY_LOW);
}

NativeWindow* GtkApp::find_window(std::string_view label) const {
    for (const auto& window : windows_) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

NativeWindow* GtkApp::find_window(WebKitUserContentManager* manager) const {
    for (const auto& window : windows_) {
        if (window->content_manager() == manager) return window.get();
    }
    return nullptr;
}

NativeWindow* GtkApp::find_window(WebKitWebView* view) const {
    for (const auto& window : windows_) {
        if (window->view() == view) return window.get();
    }
    return nullptr;
}

bool GtkApp::may_call_commands(std::string_view label) const {
    const auto& permitted = context_.command_windows;
    return std::find(permitted.begin(), permitted.end(), label) != permitted.end();
}

std::string GtkApp::serve_page_call(WebKitUserContentManager* manager, std::string_view request) {
    const NativeWindow* window = find_window(manager);
    // Only the permitted windows have the bridge at all; a call is still refused here unless
    // it comes from one of them, and the view may have moved on to another origin since the
    // page sent it.
    if (!window || !may_call_commands(window->label()) ||
        !is_asset_document(webkit_web_view_get_uri(window->view()))) {
        return nlohmann::json{{"ok", false}, {"value", "this page may not run commands"}}.dump();
    }
    return answer_call(*this, builder_.command_handler, request);
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
    return window_handle(*this, std::string(label));
}

void GtkApp::create_window(const WindowOptions& options) {
    ui_.run([&] {
        if (quitting_) throw Error("the application is ending");
        if (find_window(options.label)) {
            throw Error("a window labelled " + options.label + " already exists");
        }
        windows_.push_back(std::make_unique<NativeWindow>(*this, options));
        window_changed();
    });
}

std::vector<Monitor> GtkApp::monitors() const {
    std::vector<Monitor> found;
    ui_.run([&] {
        GdkDisplay* display = gdk_display_get_default();
        for (int index = 0; display && index < gdk_display_get_n_monitors(display); ++index) {
            GdkRectangle area;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, index), &area);
            found.push_back({{area.x, area.y}, {area.width, area.height}});
        }
    });
    return found;
}

Menu GtkApp::build_menu(const std::vector<MenuItemSpec>& items) {
    return gtk::build_menu(items, ui_, [this](const std::string& id) {
        if (builder_.on_menu_event) builder_.on_menu_event(*this, id);
    });
}

void GtkApp::set_app_menu(const Menu& menu) {
    ui_.run([&] {
        app_menu_ = menu;
        for (const auto& window : windows_) {
            if (!window->has_own_menu()) window->show_menu(app_menu_);
        }
    });
}

void GtkApp::emit(std::string_view event, const nlohmann::json& payload) {
    // Escaping every non-ASCII character keeps the text a valid script whatever it holds; bytes
    // that are not UTF-8 become U+FFFD.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    const std::string script = "window.dispatchEvent(new CustomEvent(" +
                               nlohmann::json(event).dump(-1, ' ', true, replace) +
                               ", { detail: " + payload.dump(-1, ' ', true, replace) + " }));";
    // Posted, not waited for: the supervisor announces a restart on its way to starting the
    // next server, which must not wait for a busy UI thread (nor have the pages woken while
    // that server loads: see post_batching_ms).
    ui_.post([this, script] {
        for (const auto& window : windows_) compat::evaluate_script(window->view(), script);
    });
}

void GtkApp::message(MessageKind kind, const std::string& text) {
    dialogs_.message(kind, text);
}

bool GtkApp::ask(const std::string& text, const std::string& ok_label,
                 const std::string& cancel_label) {
    return dialogs_.ask(text, ok_label, cancel_label);
}

std::optional<std::string> GtkApp::save_dialog(const std::string& suggested_name) {
    return dialogs_.save(suggested_name);
}

bool GtkApp::register_global_shortcut(const std::string& accelerator) {
    bool registered = false;
    ui_.run([&] { registered = !quitting_ && shortcuts_.add(accelerator); });
    return registered;
}

void GtkApp::unregister_global_shortcut(const std::string& accelerator) {
    ui_.run([&] { shortcuts_.remove(accelerator); });
}

void GtkApp::exit() {
    ui_.run([&] { quit(); });
}

std::unique_ptr<Updater> GtkApp::updater(UpdaterSettings settings) {
    return make_updater(std::move(settings));
}

int run(const Context& context, Builder builder) {
    // Sockets and pipes whose peer has gone must give EPIPE where they are written, and a file
    // that reaches the file-size limit a launcher set must give EFBIG: errors for the one
    // writer, not signals that end the whole application. The server and the installer get
    // every disposition back at its default where they are started.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    compat::stop_memory_pressure_polling();
    const std::string executable = executable_file();
    GCharPtr name(g_path_get_basename(executable.empty() ? "qyn" : executable.c_str()));
    auto opened = os::SingleInstance::open(context.identifier, name.get());
    if (!opened) throw Error(opened.error());
    auto instance = std::make_unique<os::SingleInstance>(std::move(opened).value());
    const auto claimed = instance->claim(this_start());
    if (!claimed) throw Error(claimed.error());
    if (claimed.value() == os::SingleInstance::Claim::handed_over) return 0;

    if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");
    // The exit hook has ended every thread that holds the application by the time run()
    // returns, so it can go.
    auto app = std::make_unique<GtkApp>(context, std::move(builder), std::move(instance));
    return app->run();
}

}  // namespace qyn::desktop::gtk

namespace qyn::desktop {

int run(const Context& context, Builder builder) {
    return gtk::run(context, std::move(builder));
}

}  // namespace qyn::desktop
