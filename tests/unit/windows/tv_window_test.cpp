// The TV window: its address, where it opens, the page's requests to open it, and the
// full-screen toggles with their flags and shortcuts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "case_names.hpp"
#include "fake_app.hpp"
#include "qyn/config/identity_script.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/menus/menus.hpp"
#include "qyn/windows/fullscreen.hpp"
#include "qyn/windows/new_window.hpp"
#include "qyn/windows/tv_window.hpp"
#include "user_folders.hpp"

namespace qyn {
namespace {

using testing_support::FakeApp;
using testing_support::FakeMenuItem;

struct AddressCase {
    std::optional<std::string> saved;
    std::optional<std::string> address;
};

class TvAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(TvAddress, FollowsTheSavedServerAddress) {
    EXPECT_EQ(tv_window_address(GetParam().saved), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    SavedAddresses, TvAddress,
    ::testing::Values(
        AddressCase{std::nullopt, "http://127.0.0.1:4200/tv"},
        AddressCase{"", "http://127.0.0.1:4200/tv"},
        AddressCase{"http://192.168.1.50:4200", "http://192.168.1.50:4200/tv"},
        AddressCase{"http://192.168.1.50:4200//", "http://192.168.1.50:4200/tv"},
        AddressCase{"https://shop.example/", "https://shop.example/tv"},
        AddressCase{"http://shop.example/branch", "http://shop.example/branch/tv"},
        // Spaces are not trimmed before "/tv" is appended: a trailing one breaks the port.
        AddressCase{"http://192.168.1.50:4200 ", std::nullopt},
        AddressCase{"192.168.1.50:4200", std::nullopt}, AddressCase{"not an address", std::nullopt},
        AddressCase{"/", std::nullopt}),
    [](const auto& info) {
        return test::case_name(info.index, info.param.saved.value_or("unset"));
    });

TEST(TvPlacement, SecondMonitorWhenThereAreTwoOrMore) {
    using desktop::Monitor;
    const Monitor left{{0, 0}, {1920, 1080}};
    const Monitor right{{1920, 0}, {3840, 2160}};  // a scaled 4K screen, in physical pixels
    const Monitor above{{-1280, -1024}, {1280, 1024}};

    EXPECT_EQ(tv_window_position({}), std::nullopt);
    auto only = tv_window_position({left});
    ASSERT_TRUE(only);
    EXPECT_EQ(std::pair(only->x, only->y), std::pair(0, 0));
    auto second = tv_window_position({left, right});
    ASSERT_TRUE(second);
    EXPECT_EQ(std::pair(second->x, second->y), std::pair(1920, 0));
    auto of_three = tv_window_position({right, above, left});
    ASSERT_TRUE(of_three);
    EXPECT_EQ(std::pair(of_three->x, of_three->y), std::pair(-1280, -1024));
}

struct RequestCase {
    std::string url;
    NewWindowRequest kind;
};

class NewWindowClassification : public ::testing::TestWithParam<RequestCase> {};

TEST_P(NewWindowClassification, LooksAtPathAndQueryOnly) {
    EXPECT_EQ(classify_new_window_request(GetParam().url), GetParam().kind) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NewWindowClassification,
    ::testing::Values(
        RequestCase{"http://127.0.0.1:4200/tv", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/tv/", NewWindowRequest::tv},
        RequestCase{"https://elsewhere.example:8443/tv", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/tv?fullscreen=1", NewWindowRequest::tv_fullscreen},
        RequestCase{"http://127.0.0.1:4200/tv/?theme=dark&fullscreen=1&x",
                    NewWindowRequest::tv_fullscreen},
        RequestCase{"http://127.0.0.1:4200/tv?fullscreen=%31", NewWindowRequest::tv_fullscreen},
        RequestCase{"http://127.0.0.1:4200/tv?fullscreen=0&fullscreen=1",
                    NewWindowRequest::tv_fullscreen},
        RequestCase{"http://127.0.0.1:4200/tv?fullscreen=0", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/tv?fullscreen=true", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/tv?fullscreen", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/tv?FullScreen=1", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/tv#fullscreen=1", NewWindowRequest::tv},
        RequestCase{"http://127.0.0.1:4200/TV", NewWindowRequest::other},
        RequestCase{"http://127.0.0.1:4200/tvx", NewWindowRequest::other},
        RequestCase{"http://127.0.0.1:4200/tv/board", NewWindowRequest::other},
        RequestCase{"http://127.0.0.1:4200/help?fullscreen=1", NewWindowRequest::other},
        RequestCase{"about:blank", NewWindowRequest::other},
        RequestCase{"", NewWindowRequest::other}),
    [](const auto& info) { return test::case_name(info.index, info.param.url); });

// A shell whose configuration lives in a private set of user folders.
class TvWindowTest : public testing_support::UserFoldersTest {
   protected:
    // The TV window's menu, handed in as the shell does.
    TvWindowTest() {
        app_.manage(std::make_shared<TvWindowMenu>(TvWindowMenu{build_tv_window_menu}));
    }

    void save_server_url(std::optional<std::string> url) {
        ASSERT_TRUE(save_shell_config(app_.context().identifier, ShellConfig{url, std::nullopt}));
    }

    FakeApp app_;
};

TEST_F(TvWindowTest, OpensTheServersTvPageAsTheTvWindow) {
    app_.add_window("main", "http://127.0.0.1:4200/admin/orders");
    app_.monitor_list = {{{0, 0}, {1920, 1080}}, {{1920, 0}, {1280, 720}}};

    open_tv_window(app_);

    ASSERT_TRUE(app_.has_window("tv"));
    const desktop::WindowOptions options = app_.window_state("tv").options;
    EXPECT_EQ(options.url, "http://127.0.0.1:4200/tv");
    EXPECT_EQ(options.title, "QYN TV");
    EXPECT_EQ(std::pair(options.inner_size.width, options.inner_size.height), std::pair(1280, 720));
    ASSERT_TRUE(options.position);
    EXPECT_EQ(std::pair(options.position->x, options.position->y), std::pair(1920, 0));
    EXPECT_FALSE(options.fullscreen);
    EXPECT_FALSE(options.on_new_window);
    EXPECT_FALSE(options.on_download);
    ASSERT_TRUE(options.server_pages);
    EXPECT_EQ(options.server_pages->health_route("http://127.0.0.1:4200/tv"),
              "http://127.0.0.1:4200/api/health");
    EXPECT_TRUE(options.on_zoom_changed);
    auto script = identity_script(app_.context().version, Role::admin);
    EXPECT_EQ(options.init_scripts,
              script ? std::vector<std::string>{*script} : std::vector<std::string>{});
    ASSERT_TRUE(options.menu);
    ASSERT_EQ(options.menu->items.size(), 2u);
    EXPECT_EQ(options.menu->items[0]->id(), "toggle_fullscreen");
    EXPECT_EQ(options.menu->items[1]->id(), "check_updates");
}

TEST_F(TvWindowTest, UsesTheSavedAddressAndTreatsAnEmptyOneAsUnset) {
    save_server_url("http://192.168.1.50:4200//");
    open_tv_window(app_);
    EXPECT_EQ(app_.window_state("tv").options.url, "http://192.168.1.50:4200/tv");

    app_.remove_window("tv");
    save_server_url("");
    open_tv_window(app_);
    EXPECT_EQ(app_.window_state("tv").options.url, "http://127.0.0.1:4200/tv");
}

TEST_F(TvWindowTest, AnUnparseableAddressOpensNothing) {
    save_server_url("192.168.1.50:4200");
    open_tv_window(app_);
    EXPECT_FALSE(app_.has_window("tv"));
}

TEST_F(TvWindowTest, PositionOnlyWithAMainWindowAndAMonitor) {
    app_.monitor_list = {{{100, 50}, {1920, 1080}}};
    open_tv_window(app_);  // no main window
    EXPECT_FALSE(app_.window_state("tv").options.position);

    app_.remove_window("tv");
    app_.add_window("main");
    app_.monitor_list.clear();
    open_tv_window(app_);
    EXPECT_FALSE(app_.window_state("tv").options.position);

    app_.remove_window("tv");
    app_.monitor_list = {{{100, 50}, {1920, 1080}}};
    open_tv_window(app_);
    ASSERT_TRUE(app_.window_state("tv").options.position);
    EXPECT_EQ(app_.window_state("tv").options.position->x, 100);
}

TEST_F(TvWindowTest, AnOpenTvWindowIsFocusedNotOpenedAgain) {
    app_.add_window("tv", "http://127.0.0.1:4200/tv");
    open_tv_window(app_);
    EXPECT_EQ(app_.windows_created(), 0);
    EXPECT_EQ(app_.window_state("tv").focus_requests, 1);
}

TEST_F(TvWindowTest, FailuresToBuildAreSilent) {
    app_.fail_menus = true;
    open_tv_window(app_);
    ASSERT_TRUE(app_.has_window("tv"));
    EXPECT_FALSE(app_.window_state("tv").options.menu);

    app_.remove_window("tv");
    app_.fail_windows = true;
    EXPECT_NO_THROW(open_tv_window(app_));
    EXPECT_FALSE(app_.has_window("tv"));

    app_.fail_windows = false;
    open_tv_window(app_);  // the opener's flag was released on the failing way out
    EXPECT_TRUE(app_.has_window("tv"));
}

TEST_F(TvWindowTest, AnOpeningThatArrivesWhileOneRunsIsDropped) {
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    app_.while_creating_window = [&] {
        inside.set_value();
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { open_tv_window(app_); });
    inside.get_future().wait();

    app_.while_creating_window = nullptr;
    open_tv_window(app_);  // returns at once instead of opening a second window
    release.set_value();
    first.get();
    EXPECT_EQ(app_.windows_created(), 1);
}

TEST_F(TvWindowTest, FullScreenRequestOpensTheTvWindowFullScreenAndASecondTakesItOut) {
    app_.add_window("main", "http://127.0.0.1:4200/admin/orders");
    handle_new_window_request(app_, {"http://127.0.0.1:4200/tv?fullscreen=1"});
    ASSERT_TRUE(app_.has_window("tv"));
    EXPECT_TRUE(app_.window_state("tv").fullscreen);
    EXPECT_FALSE(app_.window_state("tv").menu_visible);

    handle_new_window_request(app_, {"http://127.0.0.1:4200/tv?fullscreen=1"});
    EXPECT_EQ(app_.windows_created(), 1);
    EXPECT_FALSE(app_.window_state("tv").fullscreen);
    EXPECT_TRUE(app_.window_state("tv").menu_visible);
    EXPECT_EQ(app_.window_state("tv").focus_requests, 0);
}

TEST_F(TvWindowTest, APageLoadedAgainByTheShellLeavesAnOpenTvWindowAsItIs) {
    app_.add_window("main", "http://127.0.0.1:4200/admin");
    const desktop::WindowOpenRequest again{"http://127.0.0.1:4200/tv?fullscreen=1", true};

    // The TV window was lost with the failure, or never opened: the page gets it as it asks.
    handle_new_window_request(app_, again);
    ASSERT_TRUE(app_.has_window("tv"));
    EXPECT_TRUE(app_.window_state("tv").fullscreen);

    // Open in full screen, as the user left it: the page's toggle must not take it out.
    handle_new_window_request(app_, again);
    handle_new_window_request(app_, {"http://127.0.0.1:4200/tv", true});
    EXPECT_EQ(app_.windows_created(), 1);
    EXPECT_TRUE(app_.window_state("tv").fullscreen);
    EXPECT_FALSE(app_.window_state("tv").menu_visible);
    EXPECT_EQ(app_.window_state("tv").focus_requests, 0);

    // The user's own request still toggles.
    handle_new_window_request(app_, {"http://127.0.0.1:4200/tv?fullscreen=1"});
    EXPECT_FALSE(app_.window_state("tv").fullscreen);
}

TEST_F(TvWindowTest, PlainTvRequestOpensOrFocusesAndOtherRequestsGetNothing) {
    handle_new_window_request(app_, {"http://127.0.0.1:4200/help"});
    EXPECT_FALSE(app_.has_window("tv"));

    handle_new_window_request(app_, {"http://127.0.0.1:4200/tv/"});
    ASSERT_TRUE(app_.has_window("tv"));
    EXPECT_FALSE(app_.window_state("tv").fullscreen);

    handle_new_window_request(app_, {"http://127.0.0.1:4200/tv"});
    EXPECT_EQ(app_.windows_created(), 1);
    EXPECT_EQ(app_.window_state("tv").focus_requests, 1);
}

TEST(FullScreenToggle, HidesTheMenuBarWhileFullScreenAndIgnoresMissingWindows) {
    FakeApp app;
    app.add_window("tv");
    toggle_fullscreen(app, "tv");
    EXPECT_TRUE(app.window_state("tv").fullscreen);
    EXPECT_FALSE(app.window_state("tv").menu_visible);
    toggle_fullscreen(app, "tv");
    EXPECT_FALSE(app.window_state("tv").fullscreen);
    EXPECT_TRUE(app.window_state("tv").menu_visible);

    EXPECT_NO_THROW(toggle_fullscreen(app, "missing"));
    EXPECT_FALSE(app.has_window("missing"));
}

class TvShortcuts : public ::testing::Test {
   protected:
    void SetUp() override {
        app_.add_window("main", "http://127.0.0.1:4200/tv");
        app_.set_focused("main", true);
        register_fullscreen_shortcut(app_);
    }
    FakeApp app_;
};

TEST_F(TvShortcuts, F11EntersAndEscapeLeavesWhileEscapeIsHeldOnlyInFullScreen) {
    EXPECT_EQ(app_.shortcuts(), std::set<std::string>{"F11"});

    handle_fullscreen_shortcut(app_, "Escape");  // not in full screen: nothing
    EXPECT_FALSE(app_.window_state("main").fullscreen);

    handle_fullscreen_shortcut(app_, "F11");
    EXPECT_TRUE(app_.window_state("main").fullscreen);
    EXPECT_FALSE(app_.window_state("main").menu_visible);
    EXPECT_EQ(app_.shortcuts(), (std::set<std::string>{"Escape", "F11"}));

    handle_fullscreen_shortcut(app_, "Escape");
    EXPECT_FALSE(app_.window_state("main").fullscreen);
    EXPECT_TRUE(app_.window_state("main").menu_visible);
    EXPECT_EQ(app_.shortcuts(), std::set<std::string>{"F11"});

    handle_fullscreen_shortcut(app_, "F11");
    handle_fullscreen_shortcut(app_, "F11");
    EXPECT_FALSE(app_.window_state("main").fullscreen);
    EXPECT_EQ(app_.shortcuts(), std::set<std::string>{"F11"});
}

TEST_F(TvShortcuts, EscapeFollowsTheRequestWhenTheWindowManagerGrantsItLater) {
    app_.defer_fullscreen = true;
    handle_fullscreen_shortcut(app_, "F11");
    EXPECT_EQ(app_.shortcuts(), (std::set<std::string>{"Escape", "F11"}));
    app_.grant_fullscreen("main");

    handle_fullscreen_shortcut(app_, "Escape");
    EXPECT_EQ(app_.shortcuts(), std::set<std::string>{"F11"});
    app_.grant_fullscreen("main");
    EXPECT_FALSE(app_.window_state("main").fullscreen);
}

TEST_F(TvShortcuts, KeysPressedForAnotherProgramDoNothing) {
    app_.set_focused("main", false);
    handle_fullscreen_shortcut(app_, "F11");
    EXPECT_FALSE(app_.window_state("main").fullscreen);

    app_.set_fullscreen_state("main", true);
    handle_fullscreen_shortcut(app_, "Escape");
    EXPECT_TRUE(app_.window_state("main").fullscreen);

    app_.set_focused("main", true);
    handle_fullscreen_shortcut(app_, "F12");
    EXPECT_TRUE(app_.window_state("main").fullscreen);
}

TEST_F(TvShortcuts, NothingWithoutAMainWindow) {
    app_.remove_window("main");
    EXPECT_NO_THROW(handle_fullscreen_shortcut(app_, "F11"));
    EXPECT_EQ(app_.shortcuts(), std::set<std::string>{"F11"});
}

TEST_F(TvShortcuts, AToggleThatArrivesWhileOneRunsIsDropped) {
    std::promise<void> inside;
    std::promise<void> release;
    auto released = release.get_future().share();
    app_.while_changing_fullscreen = [&] {
        inside.set_value();
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { handle_fullscreen_shortcut(app_, "F11"); });
    inside.get_future().wait();

    app_.while_changing_fullscreen = nullptr;
    toggle_main_window_fullscreen(app_);  // a second press would undo the first: dropped
    release.set_value();
    first.get();
    EXPECT_TRUE(app_.window_state("main").fullscreen);
    EXPECT_EQ(app_.shortcuts(), (std::set<std::string>{"Escape", "F11"}));

    toggle_main_window_fullscreen(app_);  // the flag was released
    EXPECT_FALSE(app_.window_state("main").fullscreen);
}

}  // namespace
}  // namespace qyn
