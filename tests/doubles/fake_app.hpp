// An in-memory desktop framework: windows by label with the state the shell reads and changes,
// menus whose items remember their state, message boxes, questions and save dialogs answered
// as the test says, and a record of every effect, so a test sees exactly what the code under
// test did and what it left alone. The core calls it from threads of its own too, so
// everything is guarded, and tests wait for what they expect with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "null_app.hpp"

namespace qyn::testing_support {

struct FakeWindowState {
    desktop::WindowOptions options;
    bool open = true;  // a closed window keeps its state for the test to read
    std::string url;
    bool fullscreen = false;
    std::optional<bool> fullscreen_requested;  // with defer_fullscreen: not granted yet
    bool menu_visible = true;
    bool focused = false;
    int focus_requests = 0;
    std::vector<std::string> navigations;
    std::vector<std::string> scripts;  // run by eval while the window was open
};

struct ShownMessage {
    desktop::MessageKind kind;
    std::string text;
};

class FakeApp;

class FakeMenuItem : public desktop::MenuItem {
   public:
    FakeMenuItem(FakeApp& app, desktop::MenuItemSpec description)
        : app_(app), description_(std::move(description)) {}
    const std::string& id() const override { return description_.id; }
    void set_enabled(bool enabled) override;
    bool is_enabled() const override;
    void set_checked(bool checked) override;
    bool is_checked() const override;

    const desktop::MenuItemSpec& description() const { return description_; }
    int changes() const;

   private:
    FakeApp& app_;
    desktop::MenuItemSpec description_;
    int changes_ = 0;
};

inline desktop::Context test_context() {
    desktop::Context context;
    context.product_name = "QYN Admin";
    context.identifier = "app.qyn.test";
    context.version = "2.0.0";
    return context;
}

class FakeApp : public NullApp {
   public:
    explicit FakeApp(desktop::Context context = test_context()) : NullApp(std::move(context)) {}
    ~FakeApp() override { join_workers(); }

    using NullApp::context;
    desktop::Context& context() { return context_; }

    template <class T>
    void manage(std::shared_ptr<T> state) {
        states_[typeid(T)] = std::move(state);
    }

    // Windows --------------------------------------------------------------------------------
    FakeWindowState& add_window(const std::string& label, const std::string& url = {}) {
        FakeWindowState* added = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto& state = windows_[label];
            state = FakeWindowState{};
            state.options.label = label;
            state.url = url;
            added = &state;
        }
        window_changed();
        return *added;
    }
    /// Closes the window, as its user would.
    void remove_window(const std::string& label) {
        {
            std::lock_guard lock(mutex_);
            auto found = windows_.find(label);
            if (found != windows_.end()) found->second.open = false;
        }
        window_changed();
    }
    void set_url(const std::string& label, const std::string& url) {
        {
            std::lock_guard lock(mutex_);
            windows_.at(label).url = url;
        }
        window_changed();
    }
    void set_fullscreen_state(const std::string& label, bool fullscreen) {
        {
            std::lock_guard lock(mutex_);
            windows_.at(label).fullscreen = fullscreen;
        }
        window_changed();
    }
    /// Tells the window change listener, as the framework does after every such change.
    void window_changed() {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            listener = window_change_listener_;
        }
        if (listener) listener();
    }
    void set_focused(const std::string& label, bool focused) {
        std::lock_guard lock(mutex_);
        windows_.at(label).focused = focused;
    }
    /// Whether a window with the label is open.
    bool has_window(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        return found != windows_.end() && found->second.open;
    }
    /// Whether a window with the label was ever made or added, open or closed since.
    bool had_window(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return windows_.contains(label);
    }
    FakeWindowState window_state(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return windows_.at(label);
    }

    std::vector<desktop::Monitor> monitor_list;
    bool fail_menus = false;
    bool fail_windows = false;
    /// Runs inside create_window before the window exists, outside the fake's lock.
    std::function<void()> while_creating_window;
    /// Runs inside Window::set_fullscreen before the change, outside the fake's lock.
    std::function<void()> while_changing_fullscreen;
    /// Full screen as a window manager grants it: only later, on grant_fullscreen().
    bool defer_fullscreen = false;
    void grant_fullscreen(const std::string& label) {
        {
            std::lock_guard lock(mutex_);
            auto& state = windows_.at(label);
            if (state.fullscreen_requested) state.fullscreen = *state.fullscreen_requested;
            state.fullscreen_requested.reset();
        }
        window_changed();
    }

    int windows_created() const { return windows_created_.load(); }
    std::set<std::string> shortcuts() const {
        std::lock_guard lock(mutex_);
        return shortcuts_;
    }
    std::vector<std::shared_ptr<FakeMenuItem>> built_items() const {
        std::lock_guard lock(mutex_);
        return built_items_;
    }
    /// Item changes made on another thread outside run_on_ui_thread.
    int changes_off_ui_thread() const { return changes_off_ui_thread_.load(); }
    int ui_calls() const { return ui_calls_.load(); }

    void note_item_change() {
        if (std::this_thread::get_id() != test_thread_ && ui_depth_ == 0) ++changes_off_ui_thread_;
    }

    // Dialogs --------------------------------------------------------------------------------
    /// What every question is answered with.
    bool answer_yes = false;
    /// Answers the next save dialogs in order; nothing (a cancel) once they run out.
    void answer_save_dialog(std::optional<std::string> answer) {
        std::lock_guard lock(mutex_);
        save_answers_.push_back(std::move(answer));
    }
    std::vector<ShownMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    std::vector<std::string> save_dialogs() const {
        std::lock_guard lock(mutex_);
        return save_dialogs_;
    }
    int exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }

    /// Waits until the condition holds, at most the deadline; true when it held.
    bool wait_for(const std::function<bool(const FakeApp&)>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (condition(*this)) return true;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return condition(*this);
    }

    // desktop::App ---------------------------------------------------------------------------
    std::shared_ptr<desktop::Window> window(std::string_view label) override;

    void create_window(const desktop::WindowOptions& options) override {
        if (auto hook = while_creating_window) hook();
        if (fail_windows) throw desktop::Error("cannot build the window");
        {
            std::lock_guard lock(mutex_);
            auto& state = windows_[options.label];
            state = FakeWindowState{};
            state.options = options;
            state.url = options.url;
            state.fullscreen = options.fullscreen;
            ++windows_created_;
            changed_.notify_all();
        }
        window_changed();
    }
    void set_window_change_listener(std::function<void()> listener) override {
        std::lock_guard lock(mutex_);
        window_change_listener_ = std::move(listener);
    }
    std::vector<desktop::Monitor> monitors() const override { return monitor_list; }

    desktop::Menu build_menu(const std::vector<desktop::MenuItemSpec>& items) override {
        if (fail_menus) throw desktop::Error("cannot build the menu");
        desktop::Menu menu;
        std::lock_guard lock(mutex_);
        for (const auto& description : items) {
            auto item = std::make_shared<FakeMenuItem>(*this, description);
            built_items_.push_back(item);
            menu.items.push_back(item);
        }
        return menu;
    }

    // The UI thread is played by a lock that one caller holds at a time.
    void run_on_ui_thread(const std::function<void()>& work) override {
        std::lock_guard ui(ui_thread_);
        ++ui_calls_;
        ++ui_depth_;
        work();
        --ui_depth_;
    }

    bool register_global_shortcut(const std::string& accelerator) override {
        std::lock_guard lock(mutex_);
        shortcuts_.insert(accelerator);
        return true;
    }
    void unregister_global_shortcut(const std::string& accelerator) override {
        std::lock_guard lock(mutex_);
        shortcuts_.erase(accelerator);
    }

    void message(desktop::MessageKind kind, const std::string& text) override {
        std::lock_guard lock(mutex_);
        messages_.push_back({kind, text});
        changed_.notify_all();
    }
    bool ask(const std::string& text, const std::string& ok_label,
             const std::string& cancel_label) override {
        std::lock_guard lock(mutex_);
        questions_.push_back(text + "|" + ok_label + "|" + cancel_label);
        changed_.notify_all();
        return answer_yes;
    }
    std::optional<std::string> save_dialog(const std::string& suggested_name) override {
        std::lock_guard lock(mutex_);
        save_dialogs_.push_back(suggested_name);
        changed_.notify_all();
        if (save_answers_.empty()) return std::nullopt;
        auto answer = save_answers_.front();
        save_answers_.pop_front();
        return answer;
    }
    void exit() override {
        std::lock_guard lock(mutex_);
        ++exits_;
        changed_.notify_all();
    }

   private:
    friend class FakeWindow;
    friend class FakeMenuItem;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::recursive_mutex ui_thread_;
    thread_local static inline int ui_depth_ = 0;
    std::thread::id test_thread_ = std::this_thread::get_id();
    std::map<std::string, FakeWindowState, std::less<>> windows_;
    std::set<std::string> shortcuts_;
    std::vector<std::shared_ptr<FakeMenuItem>> built_items_;
    std::atomic<int> windows_created_{0};
    std::atomic<int> changes_off_ui_thread_{0};
    std::atomic<int> ui_calls_{0};
    std::function<void()> window_change_listener_;
    std::vector<ShownMessage> messages_;
    std::vector<std::string> questions_;
    std::vector<std::string> save_dialogs_;
    std::deque<std::optional<std::string>> save_answers_;
    int exits_ = 0;
};

/// A handle by label, as the framework gives it: every call looks the window up anew, and a
/// closed window answers as none.
class FakeWindow : public NullWindow {
   public:
    FakeWindow(FakeApp& app, std::string label) : NullWindow(std::move(label)), app_(app) {}
    bool exists() const override { return app_.has_window(label()); }
    void set_focus() override {
        with_state([](FakeWindowState& state) {
            state.focused = true;
            ++state.focus_requests;
        });
    }
    bool has_focus() const override {
        return read([](const FakeWindowState& s) { return s.focused; });
    }
    std::string url() const override {
        return read([](const FakeWindowState& s) { return s.url; });
    }
    void navigate(const std::string& url) override {
        with_state([&](FakeWindowState& state) {
            state.navigations.push_back(url);
            state.url = url;
        });
        app_.window_changed();
    }
    void eval(const std::string& script) override {
        with_state([&](FakeWindowState& state) { state.scripts.push_back(script); });
    }
    bool is_fullscreen() const override {
        return read([](const FakeWindowState& s) { return s.fullscreen; });
    }
    void set_fullscreen(bool fullscreen) override {
        // A copy: the test may replace the hook while this call still runs it.
        if (auto hook = app_.while_changing_fullscreen) hook();
        const bool deferred = app_.defer_fullscreen;
        with_state([&](FakeWindowState& state) {
            if (deferred) {
                state.fullscreen_requested = fullscreen;
            } else {
                state.fullscreen = fullscreen;
            }
        });
        if (!deferred) app_.window_changed();
    }
    void set_menu_visible(bool visible) override {
        with_state([&](FakeWindowState& state) { state.menu_visible = visible; });
    }
    void close() override { app_.remove_window(label()); }

   private:
    template <class F>
    void with_state(F change) {
        std::lock_guard lock(app_.mutex_);
        auto found = app_.windows_.find(label());
        if (found != app_.windows_.end() && found->second.open) change(found->second);
        app_.changed_.notify_all();
    }
    template <class F, class Answer = std::invoke_result_t<F, const FakeWindowState&>>
    Answer read(F query) const {
        std::lock_guard lock(app_.mutex_);
        auto found = app_.windows_.find(label());
        return found == app_.windows_.end() || !found->second.open ? Answer{}
                                                                   : query(found->second);
    }

    FakeApp& app_;
};

inline std::shared_ptr<desktop::Window> FakeApp::window(std::string_view label) {
    return std::make_shared<FakeWindow>(*this, std::string(label));
}

inline void FakeMenuItem::set_enabled(bool enabled) {
    app_.note_item_change();
    std::lock_guard lock(app_.mutex_);
    description_.enabled = enabled;
    ++changes_;
}
inline bool FakeMenuItem::is_enabled() const {
    std::lock_guard lock(app_.mutex_);
    return description_.enabled;
}
inline void FakeMenuItem::set_checked(bool checked) {
    app_.note_item_change();
    std::lock_guard lock(app_.mutex_);
    if (description_.checked) description_.checked = checked;
    ++changes_;
}
inline bool FakeMenuItem::is_checked() const {
    std::lock_guard lock(app_.mutex_);
    return description_.checked.value_or(false);
}
inline int FakeMenuItem::changes() const {
    std::lock_guard lock(app_.mutex_);
    return changes_;
}

}  // namespace qyn::testing_support
