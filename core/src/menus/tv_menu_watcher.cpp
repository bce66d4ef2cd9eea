#include "qyn/menus/tv_menu_watcher.hpp"

#include <exception>

#include "qyn/windows/main_window.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {

namespace {

/// The state an item that follows something should have, by what the windows show now.
MenuItemState seen(desktop::App& app, MenuItemFollows follows) {
    switch (follows) {
        case MenuItemFollows::nothing: break;
        case MenuItemFollows::admin_interface: {
            // An empty address is one that could not be read; is_admin_interface refuses it.
            auto main = app.window(main_window_label);
            return {.enabled = main->exists() && is_admin_interface(main->url())};
        }
        case MenuItemFollows::tv_window: {
            auto tv = app.window(tv_window_label);
            const bool present = tv->exists();
            return {.enabled = present, .checked = present && tv->is_fullscreen()};
        }
    }
    return {};
}

}  // namespace

TvMenuState::TvMenuState(std::vector<FollowingMenuItem> items) {
    for (auto& item : items) {
        const MenuItemState built = item.built;
        items_.push_back({std::move(item), built});
    }
}

void TvMenuState::pass(desktop::App& app) {
    for (Kept& kept : items_) {
        const MenuItemState now = seen(app, kept.item.follows);
        if (now == kept.given) continue;
        kept.item.item->set_enabled(now.enabled);
        if (kept.item.check_item) kept.item.item->set_checked(now.checked);
        kept.given = now;
    }
}

TvMenuWatcher::TvMenuWatcher(std::chrono::milliseconds period) : period_(period) {}

TvMenuWatcher::~TvMenuWatcher() {
    stop();
}

void TvMenuWatcher::start(desktop::App& app, std::vector<FollowingMenuItem> items) {
    {
        std::lock_guard lock(signal_->mutex);
        if (thread_.joinable() || signal_->stopping || items.empty()) return;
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
    thread_ = std::thread(&TvMenuWatcher::run, this, std::ref(app), std::move(items));
}

void TvMenuWatcher::stop() {
    {
        std::lock_guard lock(signal_->mutex);
        signal_->stopping = true;
    }
    signal_->wake.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TvMenuWatcher::run(desktop::App& app, std::vector<FollowingMenuItem> items) {
    TvMenuState state(std::move(items));  // touched by this thread's passes only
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
                state.pass(app);
            });
        } catch (const std::exception&) {
            // A window or item that failed to answer is looked at again one period later.
            std::lock_guard lock(signal.mutex);
            signal.windows_changed = true;
        }
    }
}

}  // namespace qyn
