// The application: GTK's main loop, its windows by label, and the builder's hooks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/bridge.hpp"
#include "gtk/dialogs.hpp"
#include "gtk/drawing.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/shortcuts.hpp"
#include "gtk/stay_awake.hpp"
#include "gtk/timeout.hpp"
#include "gtk/ui_thread.hpp"
#include "gtk/window.hpp"
#include "qyn/desktop/application.hpp"
#include "qyn/os/single_instance.hpp"

namespace qyn::desktop::gtk {

class GtkApp final : public App {
   public:
    /// Needs GTK initialised; becomes the application that instance serves.
    GtkApp(const Context& context, Builder builder, std::unique_ptr<os::SingleInstance> instance);

    /// Runs setup and the loop until the last window closed or exit(); then the exit hook.
    /// The process exit status.
    int run();

    // App
    const Context& context() const override { return context_; }
    std::shared_ptr<Window> window(std::string_view label) override;
    void create_window(const WindowOptions& options) override;
    std::vector<Monitor> monitors() const override;
    Menu build_menu(const std::vector<MenuItemSpec>& items) override;
    void set_app_menu(const Menu& menu) override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void run_on_ui_thread(const std::function<void()>& work) override { ui_.run(work); }
    void set_window_change_listener(std::function<void()> listener) override;
    void message(MessageKind kind, const std::string& text) override;
    bool ask(const std::string& text, const std::string& ok_label,
             const std::string& cancel_label) override;
    std::optional<std::string> save_dialog(const std::string& suggested_name) override;
    bool register_global_shortcut(const std::string& accelerator) override;
    void unregister_global_shortcut(const std::string& accelerator) override;
    void exit() override;
    std::unique_ptr<Updater> updater(UpdaterSettings settings) override;

    // For the backend's own parts; UI thread only.
    UiThread& ui() { return ui_; }
    WebKitWebContext* web_context() const { return web_context_.get(); }
    const BridgeServer* bridge_server() const { return &bridge_server_; }
    /// How every view of this run draws, decided as the application starts.
    const DrawingChoice& drawing() const { return drawing_; }
    const std::optional<Menu>& app_menu() const { return app_menu_; }
    Shortcuts& shortcuts() { return shortcuts_; }
    /// While a later start of the executable is being handled, the activation token it brought.
    const std::string& activation_token() const { return activation_token_; }
    /// Whether the page permissions let the pages of this window call commands.
    bool may_call_commands(std::string_view label) const;
    NativeWindow* find_window(std::string_view label) const;
    void window_destroyed(NativeWindow* window);
    /// A window's address or full-screen state changed; tells the window change listener, and
    /// holds the screen on while any window is full screen.
    void window_changed();
    /// A window finished loading a page; the heap is trimmed once things have settled.
    void page_loaded();

   private:
    NativeWindow* find_window(WebKitUserContentManager* manager) const;
    NativeWindow* find_window(WebKitWebView* view) const;
    std::string serve_page_call(WebKitUserContentManager* manager, std::string_view request);
    void run_setup();
    void quit();
    void close_all_windows();

    const Context context_;
    Builder builder_;
    const DrawingChoice drawing_;
    UiThread ui_;
    std::unique_ptr<os::SingleInstance> instance_;
    GObjectPtr<WebKitWebContext> web_context_;
    BridgeServer bridge_server_;
    Dialogs dialogs_;
    Shortcuts shortcuts_;
    StayAwake stay_awake_;
    std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop_;

    // UI thread only.
    std::vector<std::unique_ptr<NativeWindow>> windows_;
    std::optional<Menu> app_menu_;
    std::function<void()> window_change_listener_;
    std::string activation_token_;
    bool quitting_ = false;
    bool setup_failed_ = false;
    Timeout heap_trim_;
};

}  // namespace qyn::desktop::gtk
