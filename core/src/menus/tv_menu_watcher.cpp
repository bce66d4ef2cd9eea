#include "qyn/menus/tv_menu_watcher.hpp"

#include <exception>

#include "qyn/menus/menus.hpp"
#include "qyn/windows/main_window.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {

void TvMenuState::pass(desktop::App& app, desktop::MenuItem& open_item,
                       desktop::MenuItem& fullscreen_item) {
    // An empty address is one that could not be read; is_admin_interface refuses it.
    auto main = app.window(main_window_label);
    const bool open_allowed = main->exists() && is_admin_interface(main->url());
    if (open_allowed != open_enabled_) {
        open_item.set_enabled(open_allowed);
        open_enabled_ = open_allowed;
    }

    auto tv = app.window(tv_window_label);
    const bool present = tv->exists();
    const bool fullscreen = present && tv->is_fullscreen();
    if (present != tv_present_ || fullscreen != tv_fullscreen_) {
        fullscreen_item.set_enabled(present);
        fullscreen_item.set_checked(fullscreen);
        tv_present_ = present;
        tv_fullscreen_ = fullscreen;
    }
}

TvMenuWatcher::TvMenuWatcher(std::chrono::milliseconds period) : period_(period) {}

TvMenuWatcher::~TvMenuWatcher() {
    stop();
}

void TvMenuWatcher::start(desktop::App& app, std::shared_ptr<desktop::MenuItem> open_item,
                          std::shared_ptr<desktop::MenuItem> fullscreen_item) {
    {
        std::lock_guard lock(signal_->mutex);
        if (thread_.joinable() || signal_->stopping || !open_item || !fullscreen_item) return;
        // The first pass looks whatever happened before.
        signal_->windows_changed = true;
    }
    app.set_window_change_listener([signal = signal_] {
        {
            std::lock_guard lock(signal->mutex);
            signal->windows_changed = true;
        }
        signal->wake.notify_all();
    });
    std::lock_guard lock(signal_->mutex);
    thread_ = std::thread(&TvMenuWatcher::run, this, std::ref(app), std::move(open_item),
                          std::move(fullscreen_item));
}

void TvMenuWatcher::stop() {
    {
        std::lock_guard lock(signal_->mutex);
        signal_->stopping = true;
    }
    signal_->wake.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TvMenuWatcher::run(desktop::App& app, std::shared_ptr<desktop::MenuItem> open_item,
                        std::shared_ptr<desktop::MenuItem> fullscreen_item) {
    TvMenuState state;  // touched by this thread's passes only
    Signal& signal = *signal_;
    while (true) {
        {
            std::unique_lock lock(signal.mutex);
            signal.wake.wait(lock, [&] { return signal.stopping || signal.windows_changed; });
            // One period from the change to the look, as in a look once per period at the
            // latest; changes made meanwhile are part of this look.
            if (signal.wake.wait_for(lock, period_, [&] { return signal.stopping; })) return;
            signal.windows_changed = false;
        }
        try {
            app.run_on_ui_thread([&] {
                // A pass that was queued before stop() was called finds the windows already
                // going; it leaves the items alone.
                {
                    std::lock_guard lock(signal.mutex);
                    if (signal.stopping) return;
                }
                state.pass(app, *open_item, *fullscreen_item);
            });
        } catch (const std::exception&) {
            // A window or item that failed to answer is looked at again one period later.
            std::lock_guard lock(signal.mutex);
            signal.windows_changed = true;
        }
    }
}

}  // namespace qyn
