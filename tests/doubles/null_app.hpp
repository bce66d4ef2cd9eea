// A framework with no display: no windows, no monitors, every question and save dialog
// cancelled, UI work run inline on the caller's thread. Test and benchmark stand-ins derive
// from it and override only what their code under test watches or is answered with, so each
// stand-in shows at a glance which part of the framework that code reaches.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyn/base/workers.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn::testing_support {

/// What the framework hands out for a label with no window: it does not exist, queries answer
/// as for no window and operations do nothing.
class NullWindow : public desktop::Window {
   public:
    explicit NullWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    bool exists() const override { return false; }
    void set_focus() override {}
    bool has_focus() const override { return false; }
    std::string url() const override { return {}; }
    void navigate(const std::string&) override {}
    void eval(const std::string&) override {}
    bool is_fullscreen() const override { return false; }
    void set_fullscreen(bool) override {}
    void set_menu_visible(bool) override {}
    void close() override {}

   private:
    std::string label_;
};

/// Manages the worker set the core starts its threads in, as the assembly does.
class NullApp : public desktop::App {
   public:
    explicit NullApp(desktop::Context context = {}) : context_(std::move(context)) {
        states_[typeid(Workers)] = std::make_shared<Workers>();
    }
    ~NullApp() override { join_workers(); }

    const desktop::Context& context() const override { return context_; }
    std::shared_ptr<desktop::Window> window(std::string_view label) override {
        return std::make_shared<NullWindow>(std::string(label));
    }
    void create_window(const desktop::WindowOptions&) override {}
    std::vector<desktop::Monitor> monitors() const override { return {}; }
    desktop::Menu build_menu(const std::vector<desktop::MenuItemSpec>&) override { return {}; }
    void set_app_menu(const desktop::Menu&) override {}
    void emit(std::string_view, const nlohmann::json&) override {}
    void run_on_ui_thread(const std::function<void()>& work) override { work(); }
    void set_window_change_listener(std::function<void()>) override {}
    void message(desktop::MessageKind, const std::string&) override {}
    bool ask(const std::string&, const std::string&, const std::string&) override { return false; }
    std::optional<std::string> save_dialog(const std::string&) override { return std::nullopt; }
    bool register_global_shortcut(const std::string&) override { return false; }
    void unregister_global_shortcut(const std::string&) override {}
    void exit() override {}
    /// The real updater: tests of the update flow talk to a real update server. It takes
    /// installed_executable for the installed copy when one is set.
    std::unique_ptr<desktop::Updater> updater(desktop::UpdaterSettings settings) override {
        if (!installed_executable.empty()) settings.installed_executable = installed_executable;
        return desktop::make_updater(std::move(settings));
    }

    /// The executable the updater replaces; empty for the test's own, whose folder other
    /// test processes run from.
    std::filesystem::path installed_executable;

   protected:
    /// Waits for the threads the code under test started. A stand-in that derives from this
    /// calls it first thing in its destructor, while the members those threads use still live.
    void join_workers() { state<Workers>()->close_and_join(); }

    desktop::Context context_;
};

}  // namespace qyn::testing_support
