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

/// The thread that runs a TvMenuState pass once per period until it is stopped.
class TvMenuWatcher {
   public:
    explicit TvMenuWatcher(std::chrono::milliseconds period = std::chrono::seconds(1));
    ~TvMenuWatcher();
    TvMenuWatcher(const TvMenuWatcher&) = delete;
    TvMenuWatcher& operator=(const TvMenuWatcher&) = delete;

    /// Starts the thread and returns at once; the first pass comes after one period. A second
    /// start while it runs is ignored.
    void start(desktop::App& app, std::shared_ptr<desktop::MenuItem> open_item,
               std::shared_ptr<desktop::MenuItem> fullscreen_item);

    /// Wakes the thread and waits for it to end; safe to call more than once. Must not be
    /// called with the UI thread blocked by anything but this call's own wait.
    void stop();

   private:
    void run(desktop::App& app, std::shared_ptr<desktop::MenuItem> open_item,
             std::shared_ptr<desktop::MenuItem> fullscreen_item);

    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qyn
