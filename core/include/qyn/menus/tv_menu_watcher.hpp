// Keeps the menu items that follow the windows (the admin menu's two TV items) in step with
// what the windows show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qyn/desktop/application.hpp"
#include "qyn/menus/menus.hpp"

namespace qyn {

/// What the watcher last gave each following item, starting from the state it was built with.
/// One pass looks at the windows and changes an item only when what its row follows differs
/// from what it stored.
class TvMenuState {
   public:
    explicit TvMenuState(std::vector<FollowingMenuItem> items);

    /// Call on the UI thread: reads the windows "main" and "tv", updates the items.
    void pass(desktop::App& app);

   private:
    struct Kept {
        FollowingMenuItem item;
        MenuItemState given;
    };
    std::vector<Kept> items_;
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
    /// follows the app's window changes from then on. Without items to follow (every role but
    /// admin) no thread starts; a second start while it runs is ignored.
    void start(desktop::App& app, std::vector<FollowingMenuItem> items);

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

    void run(desktop::App& app, std::vector<FollowingMenuItem> items);

    const std::chrono::milliseconds period_;
    const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    std::thread thread_;
};

}  // namespace qyn
