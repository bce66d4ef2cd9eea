// Keeps the admin menu's two TV items in step with what the windows show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qyn/desktop/application.hpp"

namespace qyn {

/// What the watcher last gave the items and last saw of the TV window. One pass looks at the
/// windows and changes an item only when what it sees differs from what it stored.
class TvMenuState {
   public:
    /// Call on the UI thread: reads the windows "main" and "tv", updates both items.
    void pass(desktop::App& app, desktop::MenuItem& open_item, desktop::MenuItem& fullscreen_item);

   private:
    bool open_enabled_ = false;
    bool tv_present_ = false;
    bool tv_fullscreen_ = false;
};

/// The thread that keeps the items in step: one period after the windows changed it runs a
/// TvMenuState pass, so an item follows its window within a period, as a look once per period
/// would have it. While nothing changes it sleeps, instead of waking the shell every period
/// to find what it found the last time.
class TvMenuWatcher {
   public:
    explicit TvMenuWatcher(std::chrono::milliseconds period = std::chrono::seconds(1));
    ~TvMenuWatcher();
    TvMenuWatcher(const TvMenuWatcher&) = delete;
    TvMenuWatcher& operator=(const TvMenuWatcher&) = delete;

    /// Starts the thread and returns at once; the first pass comes after one period, and it
    /// follows the app's window changes from then on. A second start while it runs is ignored.
    void start(desktop::App& app, std::shared_ptr<desktop::MenuItem> open_item,
               std::shared_ptr<desktop::MenuItem> fullscreen_item);

    /// Wakes the thread and waits for it to end; safe to call more than once. Must not be
    /// called with the UI thread blocked by anything but this call's own wait.
    void stop();

   private:
    /// Shared with the app's window change listener, which may outlive the watcher.
    struct Signal {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        bool windows_changed = false;
    };

    void run(desktop::App& app, std::shared_ptr<desktop::MenuItem> open_item,
             std::shared_ptr<desktop::MenuItem> fullscreen_item);

    const std::chrono::milliseconds period_;
    const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    std::thread thread_;
};

}  // namespace qyn
