// An application on the desktop framework alone, so that a test can drive each facility from
// the outside (menus, events, shortcuts, dialogs, new windows, exit) and read what the
// framework reported on standard output, one line per report.
//
//   qyn-e2e-framework run DOWNLOAD_URL DOWNLOAD_PATH | setup-fails
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qyn-e2e-framework-assets.hpp"
#include "qyn/desktop/application.hpp"

namespace {

using namespace qyn::desktop;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

/// Threads the test starts from handlers; joined when the application ends.
class Helpers {
   public:
    template <class Work>
    void start(Work work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

   private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "run";
    const std::string download_url = argc > 2 ? argv[2] : "";
    const std::string download_path = argc > 3 ? argv[3] : "";
    Context context{"QYN Framework Test",
                    "0.0.0",
                    "app.qyn.e2e-framework",
                    "",
                    "",
                    qyn::framework_page::embedded_assets(),
                    {"main"}};
    Helpers helpers;
    const std::thread::id ui_thread = std::this_thread::get_id();
    auto menu = std::make_shared<Menu>();

    Builder builder;
    builder.on_second_instance = [](App& app, const std::vector<std::string>&, const std::string&) {
        app.emit("qyn-test", {{"second", true}});
    };
    builder.command_handler = [&](App& app, const Invocation& call) -> std::optional<Answer> {
        if (call.command == "ready") {
            app.window("main")->eval("document.getElementById('download').href = " +
                                     nlohmann::json(download_url).dump() + ";");
            say("ready");
        } else if (call.command == "saw_event") {
            say("event " + call.args.at("detail").dump());
        } else {
            return std::nullopt;
        }
        return Answer::resolve(nullptr);
    };
    builder.setup = [&](App& app) {
        *menu = app.build_menu({{"hello", "Hello", true, {}},
                                {"flag", "Flag", true, false},
                                {"dialog", "Dialog", true, {}},
                                {"facts", "Facts", true, {}},
                                {"exit", "Exit", true, {}}});
        app.set_app_menu(*menu);
        WindowOptions options;
        options.label = "main";
        options.url = std::string(asset_origin) + "/index.html";
        options.title = "Framework test";
        options.inner_size = {800, 600};
        options.on_new_window = [](const WindowOpenRequest& request) {
            say("new-window " + request.url);
        };
        options.on_download = [&](const DownloadRequest& request) {
            say("download " + request.url + " " + request.suggested_name);
            return download_path;
        };
        options.on_download_finished = [](const std::string& url, const std::string& path,
                                          bool success) {
            say("download-finished " + url + " " + path + " " + (success ? "true" : "false"));
        };
        app.create_window(options);
        if (scenario == "setup-fails") throw Error("boom");
        say(std::string("shortcut-registered ") +
            (app.register_global_shortcut("F11") ? "true" : "false"));
    };
    builder.on_menu_event = [&](App& app, const std::string& id) {
        if (id == "hello") {
            // Two events, then a script run through the blocking way onto the UI thread: the
            // page must see them in that order.
            helpers.start([&app] {
                app.emit("qyn-test", {{"n", 1}});
                app.emit("qyn-test", {{"n", 2}});
                app.window("main")->eval(
                    "window.dispatchEvent(new CustomEvent('qyn-test', { detail: 'ran' }));");
            });
        } else if (id == "flag") {
            say(std::string("menu flag checked=") +
                (menu->item("flag")->is_checked() ? "true" : "false"));
        } else if (id == "dialog") {
            helpers.start([&app] {
                app.message(MessageKind::info, "Hello from the test");
                say("message answered");
            });
        } else if (id == "facts") {
            // Asked from another thread: every call goes through the UI thread and back.
            helpers.start([&app] {
                auto window = app.window("main");
                const auto monitors = app.monitors();
                say("facts monitors=" + std::to_string(monitors.size()) + " monitor=" +
                    (monitors.empty() ? std::string("none")
                                      : std::to_string(monitors.front().size.width) + "x" +
                                            std::to_string(monitors.front().size.height)) +
                    " fullscreen=" + (window->is_fullscreen() ? "true" : "false") + " url=" +
                    window->url() + " other=" + (app.window("tv")->exists() ? "yes" : "no"));
                // The web view area as the page itself measures it, menu bar excluded.
                window->eval(
                    "window.dispatchEvent(new CustomEvent('qyn-test', "
                    "{ detail: `inner=${innerWidth}x${innerHeight}` }));");
            });
        } else if (id == "exit") {
            helpers.start([&app] { app.exit(); });
        }
    };
    builder.on_global_shortcut = [&](App&, const std::string& accelerator) {
        say("shortcut " + accelerator +
            " ui=" + (std::this_thread::get_id() == ui_thread ? "true" : "false"));
    };
    builder.on_exit = [&](App& app) {
        say("exit");
        // Work handed to the UI thread after the loop has ended must neither run nor block.
        bool ran = false;
        std::thread late([&] { app.run_on_ui_thread([&] { ran = true; }); });
        late.join();
        say(std::string("late-ui-call returned ran=") + (ran ? "true" : "false"));
        helpers.join();
    };

    try {
        return run(context, std::move(builder));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot build the application: %s\n", error.what());
        return 1;
    }
}
