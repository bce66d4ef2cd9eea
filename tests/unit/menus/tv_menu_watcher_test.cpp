// The admin menu's TV items following the windows, pass by pass and on the real thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "eventually.hpp"
#include "fake_app.hpp"
#include "qyn/menus/menus.hpp"
#include "qyn/menus/tv_menu_watcher.hpp"

namespace qyn {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using testing_support::FakeApp;
using testing_support::FakeMenuItem;

class TvMenuItems : public ::testing::Test {
   protected:
    void SetUp() override {
        following_ = build_role_menu(app_, Role::admin).following;
        open_ = item("open_tv_window");
        fullscreen_ = item("toggle_tv_fullscreen");
        state_.emplace(following_);
    }

    std::shared_ptr<FakeMenuItem> item(std::string_view id) const {
        for (const FollowingMenuItem& following : following_) {
            if (following.item->id() == id) {
                return std::static_pointer_cast<FakeMenuItem>(following.item);
            }
        }
        return nullptr;
    }

    void pass() { state_->pass(app_); }

    FakeApp app_;
    std::vector<FollowingMenuItem> following_;
    std::optional<TvMenuState> state_;
    std::shared_ptr<FakeMenuItem> open_;
    std::shared_ptr<FakeMenuItem> fullscreen_;
};

TEST_F(TvMenuItems, OpenItemFollowsTheMainWindowIntoTheAdminInterfaceAndOut) {
    struct Step {
        std::optional<std::string> main_url;  // nothing: no main window
        bool open_enabled;
    };
    const std::vector<Step> steps{
        {"qyn://localhost/index.html", false},
        {"http://127.0.0.1:4200/admin/login", false},
        {"http://127.0.0.1:4200/admin/orders", true},
        {"http://127.0.0.1:4200/admin", true},
        {"http://127.0.0.1:4200/admin/login", false},
        {"http://127.0.0.1:4200/admin/orders", true},
        {"", false},  // an address that cannot be read
        {"http://127.0.0.1:4200/admin/orders", true},
        {std::nullopt, false},
    };
    for (const Step& step : steps) {
        if (step.main_url) {
            app_.add_window("main");
            app_.set_url("main", *step.main_url);
        } else {
            app_.remove_window("main");
        }
        pass();
        EXPECT_EQ(open_->is_enabled(), step.open_enabled)
            << (step.main_url ? *step.main_url : "no main window");
    }
}

TEST_F(TvMenuItems, FullScreenItemFollowsTheTvWindow) {
    pass();
    EXPECT_FALSE(fullscreen_->is_enabled());
    EXPECT_FALSE(fullscreen_->is_checked());

    app_.add_window("tv");
    pass();
    EXPECT_TRUE(fullscreen_->is_enabled());
    EXPECT_FALSE(fullscreen_->is_checked());

    app_.set_fullscreen_state("tv", true);
    pass();
    EXPECT_TRUE(fullscreen_->is_checked());

    app_.remove_window("tv");
    pass();
    EXPECT_FALSE(fullscreen_->is_enabled());
    EXPECT_FALSE(fullscreen_->is_checked());
}

TEST_F(TvMenuItems, ItemsAreChangedOnlyWhenTheWindowsChanged) {
    app_.add_window("main", "http://127.0.0.1:4200/admin/orders");
    app_.add_window("tv");
    pass();
    const int open_changes = open_->changes();
    const int fullscreen_changes = fullscreen_->changes();

    // A click flips a native check item's mark at once; the watcher leaves it to the click
    // until the window itself changes.
    fullscreen_->set_checked(true);
    pass();
    pass();
    EXPECT_EQ(open_->changes(), open_changes);
    EXPECT_EQ(fullscreen_->changes(), fullscreen_changes + 1);
    EXPECT_TRUE(fullscreen_->is_checked());

    app_.set_fullscreen_state("tv", true);
    app_.set_fullscreen_state("tv", false);  // back before the next look: no change seen
    pass();
    EXPECT_EQ(fullscreen_->changes(), fullscreen_changes + 1);
}

TEST_F(TvMenuItems, WatcherThreadKeepsTheItemsInStepThroughTheUiThread) {
    app_.add_window("main", "http://127.0.0.1:4200/admin/login");
    TvMenuWatcher watcher(20ms);
    watcher.start(app_, following_);

    app_.set_url("main", "http://127.0.0.1:4200/admin/orders");
    EXPECT_TRUE(eventually([&] { return open_->is_enabled(); }));
    app_.add_window("tv");
    app_.set_fullscreen_state("tv", true);
    EXPECT_TRUE(eventually([&] { return fullscreen_->is_checked(); }));
    app_.set_url("main", "http://127.0.0.1:4200/admin/login");
    EXPECT_TRUE(eventually([&] { return !open_->is_enabled(); }));

    watcher.stop();
    EXPECT_EQ(app_.changes_off_ui_thread(), 0);

    // Stopped means stopped: nothing looks at the windows any more.
    const int calls = app_.ui_calls();
    app_.set_url("main", "http://127.0.0.1:4200/admin/orders");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app_.ui_calls(), calls);
    EXPECT_FALSE(open_->is_enabled());
}

TEST_F(TvMenuItems, WatcherLooksOnlyOncePerChangeOfTheWindows) {
    app_.add_window("main", "http://127.0.0.1:4200/admin/login");
    TvMenuWatcher watcher(300ms);
    watcher.start(app_, following_);
    EXPECT_TRUE(eventually([&] { return app_.ui_calls() == 1; }));  // the first look

    // Periods in which nothing changes wake nothing.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(app_.ui_calls(), 1);

    // Changes close together are one look, and it still sees the last of them.
    app_.add_window("tv");
    app_.set_fullscreen_state("tv", true);
    app_.set_url("main", "http://127.0.0.1:4200/admin/orders");
    EXPECT_TRUE(eventually([&] { return open_->is_enabled() && fullscreen_->is_checked(); }));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(app_.ui_calls(), 2);
    watcher.stop();
}

TEST_F(TvMenuItems, AMenuWithNothingToFollowStartsNoWatcher) {
    TvMenuWatcher watcher(20ms);
    watcher.start(app_, build_role_menu(app_, Role::client).following);
    app_.add_window("main", "http://127.0.0.1:4200/admin/orders");
    app_.add_window("tv");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app_.ui_calls(), 0);
    watcher.stop();
}

TEST_F(TvMenuItems, StoppingIsPromptAndSafeInAnyState) {
    { TvMenuWatcher never_started; }
    // With an hour between looks, a stop that waited for the next look would hang the test.
    TvMenuWatcher watcher(std::chrono::hours(1));
    watcher.start(app_, following_);
    watcher.stop();
    watcher.stop();
    EXPECT_EQ(app_.ui_calls(), 0);  // the first look comes only after a full period
}

}  // namespace
}  // namespace qyn
