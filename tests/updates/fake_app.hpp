// An App without a display for the flows that talk to the user: it records what they show and
// answers their questions and save dialogs as the test says. Flows call it from threads of
// their own, so everything is guarded and tests wait for what they expect with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "null_app.hpp"

namespace qyn::testing {

// Scripts are accepted only while the window is open. close() stops further recording, but scripts
// already received stay readable. The mutex guards open_ and scripts_; options_ is set once in the
// constructor and read without it.
class FakeWindow : public testing_support::NullWindow {
   public:
    explicit FakeWindow(desktop::WindowOptions options)
        : NullWindow(options.label), options_(std::move(options)) {}

    bool exists() const override {
        std::lock_guard lock(mutex_);
        return open_;
    }
    std::string url() const override { return options_.url; }
    void eval(const std::string& script) override {
        std::lock_guard lock(mutex_);
        // A script sent after close() is silently dropped, so a test sees only what reached the
        // window while it was open.
        if (open_) scripts_.push_back(script);
    }
    desktop::Size inner_size() const override { return options_.inner_size; }
    void close() override {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

    const desktop::WindowOptions& options() const { return options_; }
    // Returns a copy, so a test can inspect it while flows keep evaluating scripts on other
    // threads.
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }

   private:
    desktop::WindowOptions options_;
    mutable std::mutex mutex_;
    bool open_ = true;
    std::vector<std::string> scripts_;
};

// One call to message(), holding kind and text exactly as passed.
struct ShownMessage {
    desktop::MessageKind kind;
    std::string text;
};

class FakeApp : public testing_support::NullApp {
   public:
    explicit FakeApp(desktop::Context context = {}) : NullApp(std::move(context)) {}

    // States are keyed by the static type T, so managing a second state of the same T replaces the
    // first.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        states_[typeid(T)] = std::move(state);
    }

    using NullApp::context;
    // The using-declaration keeps the base's context overloads visible next to this non-const one,
    // which lets a test edit the context before flows run.
    desktop::Context& context() { return context_; }

    // A label made by create_window gets its recorded window back. Any other label gets a new
    // FakeWindow on each call; it reports exists() true, but nothing sent to it is kept.
    std::shared_ptr<desktop::Window> window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(std::string(label));
        if (found != windows_.end()) return found->second;
        return std::make_shared<FakeWindow>(desktop::WindowOptions{.label = std::string(label)});
    }
    void create_window(const desktop::WindowOptions& options) override {
        std::lock_guard lock(mutex_);
        // Throws before anything is recorded, so created_window() stays null for that label. The
        // lock_guard releases the mutex as the exception leaves.
        if (refuse_windows) throw desktop::Error("no display");
        // A second window with the same label replaces the first in the map.
        windows_[options.label] = std::make_shared<FakeWindow>(options);
        changed_.notify_all();
    }

    void message(desktop::MessageKind kind, const std::string& text) override {
        std::lock_guard lock(mutex_);
        messages_.push_back({kind, text});
        changed_.notify_all();
    }
    bool ask(const std::string& text, const std::string& ok_label,
             const std::string& cancel_label) override {
        std::lock_guard lock(mutex_);
        // Records the text and both labels joined by '|', e.g. "Install?|Yes|No". Every question
        // gets the same answer_yes.
        questions_.push_back(text + "|" + ok_label + "|" + cancel_label);
        changed_.notify_all();
        return answer_yes;
    }
    std::optional<std::string> save_dialog(const std::string& suggested_name) override {
        std::unique_lock lock(mutex_);
        save_dialogs_.push_back(suggested_name);
        changed_.notify_all();
        // With no queued answer the dialog returns nullopt, which counts as a cancel.
        if (save_answers_.empty()) return std::nullopt;
        auto answer = save_answers_.front();
        save_answers_.pop_front();
        return answer;
    }
    void exit() override {
        std::lock_guard lock(mutex_);
        // Counts exits only; the app keeps running, so a test can check the count afterwards.
        ++exits_;
        changed_.notify_all();
    }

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
    // Unlike window(), returns null for any label never passed to create_window.
    std::shared_ptr<FakeWindow> created_window(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second;
    }

    /// Waits until the condition holds, at most the deadline; true when it held.
    bool wait_for(const std::function<bool(const FakeApp&)>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        // The condition is checked without the lock, because it calls accessors that take the
        // non-recursive mutex themselves. Each wait lasts at most 20 ms, so a change notified
        // between the check and the wait is caught on the next round. One last check runs after
        // the deadline.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (condition(*this)) return true;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return condition(*this);
    }

    bool answer_yes = false;
    bool refuse_windows = false;

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::vector<ShownMessage> messages_;
    std::vector<std::string> questions_;
    std::vector<std::string> save_dialogs_;
    // Each save_dialog() call pops the front entry, so answers are consumed in the order they were
    // queued.
    std::deque<std::optional<std::string>> save_answers_;
    int exits_ = 0;
};

}  // namespace qyn::testing
