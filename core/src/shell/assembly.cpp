// Assembly: wires every feature into the application, in the order they must be registered.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "qyn/base/workers.hpp"
#include "qyn/commands/commands.hpp"
#include "qyn/config/identity_script.hpp"
#include "qyn/desktop/updater.hpp"
#include "qyn/downloads/download_saving.hpp"
#include "qyn/menus/menus.hpp"
#include "qyn/menus/tv_menu_watcher.hpp"
#include "qyn/shell/entry.hpp"
#include "qyn/supervision/app_state.hpp"
#include "qyn/supervision/launch_plan.hpp"
#include "qyn/windows/fullscreen.hpp"
#include "qyn/windows/main_window.hpp"
#include "qyn/windows/new_window.hpp"
#include "qyn/windows/page_zoom.hpp"
#include "qyn/windows/server_pages.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {
namespace {

void focus_main_window(desktop::App& app) {
    auto main = app.window(main_window_label);
    if (main->exists()) main->set_focus();
}

void setup(desktop::App& app, Role role, const StartOptions& start) {
    // An update cut short (a logout, a power cut) may have left a copy of the application
    // beside its folder; the next start tidies it, off the UI thread.
    app.state<Workers>()->start([] { desktop::remove_interrupted_updates(); });

    RoleMenu menu = build_role_menu(app, role);
    app.set_app_menu(menu.menu);
    app.state<TvMenuWatcher>()->start(app, std::move(menu.following));
    if (role == Role::admin) {
        auto state = app.state<AppState>();
        state->supervisor->hand_over_plan(resolve_launch_plan(app.context().identifier));
        prepare_download_saving(app);
    }
    if (role == Role::tv) register_fullscreen_shortcut(app);

    const MainWindowLook look = main_window_look(role);
    desktop::WindowOptions options;
    options.label = main_window_label;
    options.url = std::string(desktop::asset_origin) + "/index.html";
    options.title = look.title;
    options.inner_size = {look.width, look.height};
    if (auto script = identity_script(app.context().version, role)) {
        options.init_scripts.push_back(*script);
    }
    if (role == Role::admin) {
        options.on_new_window = [&app](const desktop::WindowOpenRequest& request) {
            handle_new_window_request(app, request);
        };
        attach_download_handler(app, options);
    }
    options.server_pages = main_window_server_pages(app, role);
    keep_page_zoom(app, role, options);
    options.fullscreen = start.fullscreen;
    app.create_window(options);
    if (start.fullscreen) main_window_opened_fullscreen(app);
}

}  // namespace

void run_shell(Role role, const desktop::Context& context, const StartOptions& start) {
    auto supervisor = std::make_shared<ServerSupervisor>();

    desktop::Builder builder;
    builder.on_second_instance = [](desktop::App& app, const auto&, const auto&) {
        focus_main_window(app);
    };
    if (role == Role::tv) {
        builder.on_global_shortcut = [](desktop::App& app, const std::string& accelerator) {
            handle_fullscreen_shortcut(app, accelerator);
        };
    }
    builder.manage(std::make_shared<AppState>(AppState{supervisor, role}));
    // Every background thread of the core runs in this set, which the exit hook joins.
    builder.manage(std::make_shared<Workers>());
    // Started by the setup when the menu has items that follow the windows (admin); stopped on
    // exit so that no thread outlives the windows.
    builder.manage(std::make_shared<TvMenuWatcher>());
    builder.manage(std::make_shared<TvWindowMenu>(TvWindowMenu{build_tv_window_menu}));
    builder.command_handler = [](desktop::App& app, const desktop::Invocation& call) {
        return dispatch_command(app, *app.state<AppState>(), call);
    };
    builder.setup = [role, start](desktop::App& app) { setup(app, role, start); };
    builder.on_menu_event = [role](desktop::App& app, const std::string& item_id) {
        handle_menu_event(app, role, item_id);
    };
    builder.on_exit = [](desktop::App& app) {
        app.state<TvMenuWatcher>()->stop();
        app.state<AppState>()->supervisor->stop();
        // What still runs is ending: the server's tree is gone, dialogs were answered with
        // "cancel" when the loop ended, and a request of the update flow sees the set closing.
        app.state<Workers>()->close_and_join();
    };

    int status = 0;
    try {
        status = desktop::run(context, std::move(builder));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error building the QYN shell app: %s\n", error.what());
        std::exit(1);
    }
    std::exit(status);
}

}  // namespace qyn
