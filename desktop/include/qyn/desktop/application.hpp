// The webview application framework the shell runs on, as the core sees it.
//
// This header is toolkit-free on purpose: the core and its tests include it, and only the
// backend under desktop/src/ knows GTK and WebKit. Every operation on App and Window may be
// called from any thread; the backend carries it over to the UI thread and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qyn/desktop/errors.hpp"
#include "qyn/desktop/event_sink.hpp"
#include "qyn/desktop/updater.hpp"

namespace qyn::desktop {

/// One page asset compiled into the executable, Brotli-compressed.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html"
    std::string_view mime_type;
    std::span<const unsigned char> brotli;
};

/// The static record the application is assembled from; generated at build time.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string update_endpoint;    // with {{target}}, {{arch}}, {{current_version}}
    std::string update_public_key;  // base64 of the minisign public key file
    std::span<const EmbeddedAsset> assets;
    /// The page permissions: the labels of the windows whose pages of the asset origin may
    /// call the host's commands. Every other window's pages have no way to them at all.
    std::vector<std::string> command_windows;
};

/// Origin of the embedded assets; "index.html" below it is the bootstrap page.
inline constexpr std::string_view asset_origin = "qyn://localhost";

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

struct Monitor {
    Position position;
    Size size;
};

/// A menu item that stays reachable after its menu was installed (enabled and checked state).
class MenuItem {
   public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    virtual void set_enabled(bool enabled) = 0;
    virtual bool is_enabled() const = 0;
    virtual void set_checked(bool checked) = 0;  // no effect on plain items
    virtual bool is_checked() const = 0;
};

/// Describes one item of a menu bar; items stand directly on the bar.
struct MenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<bool> checked;  // set: a check item
};

/// A built menu bar: its items in order, each reachable through its handle.
struct Menu {
    std::vector<std::shared_ptr<MenuItem>> items;

    std::shared_ptr<MenuItem> item(std::string_view id) const {
        for (const auto& entry : items) {
            if (entry->id() == id) return entry;
        }
        return nullptr;
    }
};

/// A download the web view started; the handler decides where it goes (see WindowOptions).
struct DownloadRequest {
    std::string url;
    std::string suggested_name;
};

/// A page's request to open a new window.
struct WindowOpenRequest {
    std::string url;
    /// Made without the user's gesture by a page the shell loaded by itself (again, after its
    /// server came back or its web process crashed), not by one that the user opened: what it
    /// asks for must not undo what the user set meanwhile.
    bool from_automatic_load = false;
};

/// What a window that shows the shop server's pages knows about that server. Such a window
/// reloads its page on F5 and Ctrl+R, and when the load of one of the server's pages fails for
/// a network reason it shows the shell's waiting page instead of the engine's error page, and
/// loads the page again once the server's health route says it is up.
struct ServerPages {
    /// The shell's waiting page, an asset address: it learns the address that failed and the
    /// state from its fragment, "address=<url>&server=<state>" (form-encoded).
    std::string waiting_page;
    /// The health route of the server that a page belongs to; nothing for an address that is
    /// not one of the server's pages. Asked anew each time: a saved address may change.
    std::function<std::optional<std::string>(const std::string& url)> health_route;
    /// Whether the health route's answer (HTTP status, body) says that the server is up.
    std::function<bool(int status, std::string_view body)> is_healthy;
    /// What else the waiting page can say about the server ("backoff", "stopped"), or an empty
    /// text; none where the shell does not run the server itself.
    std::function<std::string()> state;
};

struct WindowOptions {
    std::string label;
    std::string url;  // absolute; asset_origin for the embedded pages
    std::string title;
    Size inner_size;  // the web view area, menu bar excluded
    std::optional<Position> position;
    bool resizable = true;
    /// Asked of the window manager, which decides in the end what it offers.
    bool minimizable = true;
    bool maximizable = true;
    bool always_on_top = false;
    bool centered = false;
    bool fullscreen = false;
    /// Runs at the creation of every top-frame document, before its own scripts.
    std::vector<std::string> init_scripts;
    /// A menu of the window's own instead of the application menu; an empty one shows no menu
    /// bar at all.
    std::optional<Menu> menu;
    /// Called for every request to open a new window, from a click or from a script alike;
    /// every such request is refused.
    std::function<void(const WindowOpenRequest& request)> on_new_window;
    /// Set for windows that show the shop server's pages.
    std::optional<ServerPages> server_pages;
    /// The label of an open window whose web process this window's pages share (the windows
    /// of one role that show the same server): one web process fewer, and a crash of that
    /// process loads the pages of both again. Without such a window, or where pages draw in
    /// software, a process of its own.
    std::optional<std::string> share_web_process_with;
    /// The page zoom the window starts with. With a reporter, Ctrl+plus, Ctrl+minus and Ctrl+0
    /// change it, and the reporter hears each new level (on the UI thread).
    double zoom_level = 1.0;
    std::function<void(double level)> on_zoom_changed;
    /// Decides a download's destination path; an empty answer cancels it. Called when the
    /// download is about to start. on_download_finished reports the outcome afterwards, with
    /// the same url (how the handler finds its download again) and the path written, empty
    /// when none was.
    std::function<std::string(const DownloadRequest&)> on_download;
    std::function<void(const std::string& url, const std::string& path, bool success)>
        on_download_finished;
};

/// A window found by its label. The handle is a name, not an owner: when the window
/// closes, operations on the handle do nothing and queries answer as for no window.
class Window {
   public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual bool exists() const = 0;
    virtual void set_focus() = 0;
    /// Whether the window has the keyboard focus (its toplevel is the active window).
    virtual bool has_focus() const = 0;
    virtual std::string url() const = 0;
    virtual void navigate(const std::string& url) = 0;
    virtual void eval(const std::string& script) = 0;
    virtual bool is_fullscreen() const = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    virtual void set_menu_visible(bool visible) = 0;
    virtual void close() = 0;
};

/// A page's call of a host command, and the way to answer it.
struct Invocation {
    std::string command;
    nlohmann::json args;  // always an object
};

struct Answer {
    bool ok = true;
    /// The resolved value, or the rejection. Ordered: pages and tests see the keys of an answer
    /// in the order the command writes them.
    nlohmann::ordered_json value;

    static Answer resolve(nlohmann::ordered_json value) { return {true, std::move(value)}; }
    static Answer reject(std::string message) {
        return {false, nlohmann::ordered_json(std::move(message))};
    }
};

enum class MessageKind { info, warning, error };

class App;

/// Answers a call, or std::nullopt when the command is not one of the handler's.
using CommandHandler = std::function<std::optional<Answer>(App&, const Invocation&)>;

class App : public EventSink {
   public:
    virtual const Context& context() const = 0;

    /// The window with this label; its exists() is false when there is none.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual void create_window(const WindowOptions& options) = 0;  // throws Error
    virtual std::vector<Monitor> monitors() const = 0;

    /// Builds a menu bar; the items keep their identity afterwards.
    virtual Menu build_menu(const std::vector<MenuItemSpec>& items) = 0;  // throws Error
    virtual void set_app_menu(const Menu& menu) = 0;

    // emit(), inherited from EventSink, sends an event to every page.

    /// Runs work on the UI thread and waits for it; runs it at once on the UI thread itself.
    /// This is the one way other threads reach windows, menus and dialogs.
    virtual void run_on_ui_thread(const std::function<void()>& work) = 0;
    /// Calls listener on the UI thread whenever a window opened or closed, a window's page
    /// address changed (a same-document change included) or a window entered or left full
    /// screen, so that code that follows the windows need not look at them on a timer. One
    /// listener at a time: a later call replaces it; an empty function removes it.
    virtual void set_window_change_listener(std::function<void()> listener) = 0;

    /// A native message box captioned with the product name, modal and attached to no window;
    /// blocks the calling thread (never call from the UI thread).
    virtual void message(MessageKind kind, const std::string& text) = 0;
    /// A message box of the information kind with a confirming and a declining button; true
    /// for the confirming one.
    virtual bool ask(const std::string& text, const std::string& ok_label,
                     const std::string& cancel_label) = 0;
    /// A native save dialog, attached to no window, with no title, filter or starting folder of
    /// its own; the chosen path, or nothing when cancelled.
    virtual std::optional<std::string> save_dialog(const std::string& suggested_name) = 0;

    /// Global shortcuts by accelerator text ("F11", "Escape"), reported to the builder's
    /// on_global_shortcut: pressed anywhere on the display where it lets a program see that
    /// (X11), else pressed in a window of the application (Wayland). So a press may have been
    /// meant for another program: the handler asks its window for the focus. False when the
    /// accelerator is not understood.
    virtual bool register_global_shortcut(const std::string& accelerator) = 0;
    virtual void unregister_global_shortcut(const std::string& accelerator) = 0;

    /// Ends the event loop; the exit hook runs as it does after the last window closed.
    virtual void exit() = 0;

    /// An updater for the settings; throws UpdateError when it cannot be set up (an
    /// unreadable public key or version). Blocking: use it on a thread of its own.
    virtual std::unique_ptr<Updater> updater(UpdaterSettings settings) = 0;

    /// Managed state registered on the builder.
    template <class T>
    std::shared_ptr<T> state() const {
        auto found = find_state<T>();
        if (!found) throw Error(std::string("state not managed: ") + typeid(T).name());
        return found;
    }
    /// The same, or nullptr when none of that type is managed.
    template <class T>
    std::shared_ptr<T> find_state() const {
        auto found = states_.find(typeid(T));
        return found == states_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

   protected:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

/// Everything the shell registers before the application runs. The framework calls these
/// on the UI thread; it never lets an exception from one escape into the toolkit.
struct Builder {
    /// Called in the running shell when the executable is started again.
    std::function<void(App&, const std::vector<std::string>& argv, const std::string& cwd)>
        on_second_instance;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    CommandHandler command_handler;
    /// Runs once when the event loop has started; an exception fails setup.
    std::function<void(App&)> setup;
    std::function<void(App&, const std::string& item_id)> on_menu_event;
    /// Runs once, when the application is exiting, and only then.
    std::function<void(App&)> on_exit;
    /// Set only by shells that use global shortcuts; runs on a thread of its own per press.
    std::function<void(App&, const std::string& accelerator)> on_global_shortcut;

    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        states[typeid(T)] = std::move(state);
        return *this;
    }
};

/// Runs the application until it ends; returns the process exit status. A second
/// instance hands over to the first and returns 0 without opening a window.
/// Throws Error when the application cannot be built.
int run(const Context& context, Builder builder);

}  // namespace qyn::desktop
