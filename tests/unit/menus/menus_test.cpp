// The menu bar of each role and what an activation does on each role.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "fake_app.hpp"
#include "qyn/menus/menus.hpp"
#include "qyn/windows/fullscreen.hpp"
#include "qyn/windows/new_window.hpp"
#include "qyn/windows/tv_window.hpp"

namespace qyn {
namespace {

using testing_support::FakeApp;
using testing_support::FakeMenuItem;

// A plain-value snapshot of one menu item, so that whole menus can be compared with == and gtest
// can print any difference. An empty checked means a plain item; false or true is the mark of a
// check item.
struct ItemLook {
    std::string id;
    std::string text;
    bool enabled;
    std::optional<bool> checked;
    bool operator==(const ItemLook&) const = default;
};

// gtest uses this printer when a vector comparison fails. It prints "plain" for an empty checked,
// so a plain item never looks like an unchecked check item.
std::ostream& operator<<(std::ostream& out, const ItemLook& item) {
    return out << item.id << " \"" << item.text << "\" enabled=" << item.enabled
               << " checked=" << (item.checked ? (*item.checked ? "yes" : "no") : "plain");
}

// Turns each item, in menu order, into an ItemLook. The static_cast expects every item to have
// been made by FakeApp, so this only suits menus built against a FakeApp.
std::vector<ItemLook> looks(const desktop::Menu& menu) {
    std::vector<ItemLook> result;
    for (const auto& item : menu.items) {
        const auto& description = static_cast<const FakeMenuItem&>(*item).description();
        result.push_back(
            {description.id, description.text, description.enabled, description.checked});
    }
    return result;
}

// Shared expectations: the update item ends every role's menu, and the TV window's menu.
const ItemLook check_updates{"check_updates", "Check for Updates...", true, std::nullopt};
const ItemLook toggle_fullscreen_look{"toggle_fullscreen", "Toggle Full Screen", true,
                                      std::nullopt};

// Vectors compare by position, so this also fixes the order of the items. The admin's two TV items
// start disabled. The TV full-screen item is a check item that starts unchecked. The TV window's
// menu looks exactly like the tv role's menu.
TEST(RoleMenu, EachRoleGetsItsItemsInOrder) {
    FakeApp app;
    EXPECT_EQ(
        looks(build_role_menu(app, Role::admin).menu),
        (std::vector<ItemLook>{{"open_tv_window", "Open TV window", false, std::nullopt},
                               {"toggle_tv_fullscreen", "Toggle TV Full Screen", false, false},
                               check_updates}));
    EXPECT_EQ(
        looks(build_role_menu(app, Role::client).menu),
        (std::vector<ItemLook>{{"change_server", "Change Server Address...", true, std::nullopt},
                               check_updates}));
    EXPECT_EQ(looks(build_role_menu(app, Role::tv).menu),
              (std::vector<ItemLook>{toggle_fullscreen_look, check_updates}));
    EXPECT_EQ(looks(build_tv_window_menu(app)),
              (std::vector<ItemLook>{toggle_fullscreen_look, check_updates}));
}

// The following entries hold shared_ptrs that are compared by identity. They must be the very
// items placed in the menu, so updating them changes what the user sees.
TEST(RoleMenu, AdminHandsOverItsOwnTvItemsAndTheTvWindowMenuSharesNone) {
    FakeApp app;
    RoleMenu admin = build_role_menu(app, Role::admin);
    ASSERT_EQ(admin.following.size(), 2u);
    EXPECT_EQ(admin.following[0].item, admin.menu.items[0]);
    EXPECT_EQ(admin.following[0].follows, MenuItemFollows::admin_interface);
    EXPECT_FALSE(admin.following[0].check_item);
    EXPECT_EQ(admin.following[1].item, admin.menu.items[1]);
    EXPECT_EQ(admin.following[1].follows, MenuItemFollows::tv_window);
    EXPECT_TRUE(admin.following[1].check_item);
    for (const FollowingMenuItem& following : admin.following) {
        // Every followed item starts with a default-constructed built state.
        EXPECT_EQ(following.built, MenuItemState{}) << following.item->id();
    }

    // The TV window's menu gets its own item objects. None of them is pointer-equal to an admin
    // item, so changes to the admin items never reach this menu.
    desktop::Menu tv_window_menu = build_tv_window_menu(app);
    for (const auto& item : tv_window_menu.items) {
        for (const auto& admin_item : admin.menu.items) EXPECT_NE(item, admin_item);
    }
    // Nothing on the other roles follows the windows, so no watcher runs there.
    EXPECT_TRUE(build_role_menu(app, Role::client).following.empty());
    EXPECT_TRUE(build_role_menu(app, Role::tv).following.empty());
}

// With fail_menus set, the fake's menu creation fails, and build_role_menu reports this by
// throwing desktop::Error.
TEST(RoleMenu, AFailingMenuFailsTheBuild) {
    FakeApp app;
    app.fail_menus = true;
    EXPECT_THROW(build_role_menu(app, Role::admin), desktop::Error);
}

// One row of the dispatch table: a role, an item id, and the action expected for that pair.
struct DispatchCase {
    Role role;
    std::string item;
    MenuAction action;
};

class MenuDispatch : public ::testing::TestWithParam<DispatchCase> {};

// menu_action is a pure mapping from role and id, so no app is needed.
TEST_P(MenuDispatch, ActsByRole) {
    EXPECT_EQ(menu_action(GetParam().role, GetParam().item), GetParam().action);
}

// Covers each of the five ids on each of the three roles. The same id can mean different windows:
// toggle_fullscreen acts on the TV window for admin but on the main window for tv. Ids match
// case-sensitively, and an empty id maps to none.
INSTANTIATE_TEST_SUITE_P(
    EveryItemOnEveryRole, MenuDispatch,
    ::testing::Values(
        DispatchCase{Role::admin, "change_server", MenuAction::none},
        DispatchCase{Role::client, "change_server", MenuAction::technician_panel},
        DispatchCase{Role::tv, "change_server", MenuAction::none},
        DispatchCase{Role::admin, "check_updates", MenuAction::update_flow},
        DispatchCase{Role::client, "check_updates", MenuAction::update_flow},
        DispatchCase{Role::tv, "check_updates", MenuAction::update_flow},
        DispatchCase{Role::admin, "open_tv_window", MenuAction::open_tv_window},
        DispatchCase{Role::client, "open_tv_window", MenuAction::none},
        DispatchCase{Role::tv, "open_tv_window", MenuAction::none},
        DispatchCase{Role::admin, "toggle_fullscreen", MenuAction::toggle_tv_fullscreen},
        DispatchCase{Role::client, "toggle_fullscreen", MenuAction::none},
        DispatchCase{Role::tv, "toggle_fullscreen", MenuAction::toggle_main_fullscreen},
        DispatchCase{Role::admin, "toggle_tv_fullscreen", MenuAction::toggle_tv_fullscreen},
        DispatchCase{Role::client, "toggle_tv_fullscreen", MenuAction::none},
        DispatchCase{Role::tv, "toggle_tv_fullscreen", MenuAction::none},
        DispatchCase{Role::admin, "Open_TV_Window", MenuAction::none},
        DispatchCase{Role::tv, "", MenuAction::none}),
    [](const auto& info) {
        // Each instance name is built from the row index and the role and item text.
        return test::case_name(info.index,
                               std::string(to_text(info.param.role)) + " " + info.param.item);
    });

// A shell with every window the items could touch, so that "nothing" is visible as nothing.
class MenuEvents : public ::testing::Test {
   protected:
    // Both windows exist, so an action that touched either of them by mistake would show in that
    // window's state.
    void SetUp() override {
        app_.add_window("main", "http://127.0.0.1:4200/admin/orders");
        app_.add_window("tv", "http://127.0.0.1:4200/tv");
    }

    // Checks everything a menu action can change: full screen, menu visibility, navigations and
    // focus requests on both windows, plus created windows and registered shortcuts.
    void expect_untouched() {
        for (const char* label : {"main", "tv"}) {
            const auto state = app_.window_state(label);
            EXPECT_FALSE(state.fullscreen) << label;
            EXPECT_TRUE(state.menu_visible) << label;
            EXPECT_TRUE(state.navigations.empty()) << label;
            EXPECT_EQ(state.focus_requests, 0) << label;
        }
        EXPECT_EQ(app_.windows_created(), 0);
        EXPECT_TRUE(app_.shortcuts().empty());
    }

    FakeApp app_;
};

// Runs only the pairs that the dispatch table maps to none, so the test follows the table. The id
// "unknown" is mapped by no role. State builds up across iterations, so an earlier stray change
// also fails every later check.
TEST_F(MenuEvents, ItemsThatDoNothingOnARoleTouchNothing) {
    for (Role role : {Role::admin, Role::client, Role::tv}) {
        for (const char* item : {"change_server", "open_tv_window", "toggle_fullscreen",
                                 "toggle_tv_fullscreen", "unknown"}) {
            if (menu_action(role, item) != MenuAction::none) continue;
            handle_menu_event(app_, role, item);
            expect_untouched();
        }
    }
}

// On a client, change_server makes exactly one navigation of the main window, to the technician
// fragment of the bundled page.
TEST_F(MenuEvents, ChangeServerOnAClientBringsBackTheTechnicianPanel) {
    handle_menu_event(app_, Role::client, "change_server");
    EXPECT_EQ(app_.window_state("main").navigations,
              std::vector<std::string>{"qyn://localhost/index.html#technician"});
}

// Without a main window the event is ignored, and no main window is created.
TEST_F(MenuEvents, ChangeServerWithoutAMainWindowDoesNothing) {
    app_.remove_window("main");
    handle_menu_event(app_, Role::client, "change_server");
    EXPECT_FALSE(app_.has_window("main"));
}

// Both admin full-screen ids toggle the TV window: the first turns it on and the second turns it
// off. The main window stays windowed.
TEST_F(MenuEvents, AdminFullScreenItemsActOnTheTvWindow) {
    handle_menu_event(app_, Role::admin, "toggle_tv_fullscreen");
    EXPECT_TRUE(app_.window_state("tv").fullscreen);
    handle_menu_event(app_, Role::admin, "toggle_fullscreen");  // from the TV window's own menu
    EXPECT_FALSE(app_.window_state("tv").fullscreen);
    EXPECT_FALSE(app_.window_state("main").fullscreen);
}

// On the tv role the item acts on the main window. It enters full screen, hides that window's menu
// and registers exactly one shortcut, Escape.
TEST_F(MenuEvents, TvFullScreenItemActsOnTheMainWindowAndItsEscapeKey) {
    handle_menu_event(app_, Role::tv, "toggle_fullscreen");
    EXPECT_TRUE(app_.window_state("main").fullscreen);
    EXPECT_FALSE(app_.window_state("main").menu_visible);
    EXPECT_EQ(app_.shortcuts(), std::set<std::string>{"Escape"});
    EXPECT_FALSE(app_.window_state("tv").fullscreen);
}

// When the TV window is already open, this requests focus on it once and creates no new window.
TEST_F(MenuEvents, OpenTvWindowOnAdminFocusesTheOpenTvWindow) {
    handle_menu_event(app_, Role::admin, "open_tv_window");
    EXPECT_EQ(app_.window_state("tv").focus_requests, 1);
    EXPECT_EQ(app_.windows_created(), 0);
}

struct AddressCase {
    std::string address;
    bool admin_interface;
};

class AdminInterfaceTest : public ::testing::TestWithParam<AddressCase> {};

// Only the scheme and the path decide the result; the host, query and fragment do not.
TEST_P(AdminInterfaceTest, DecidesBySchemeAndPathOnly) {
    EXPECT_EQ(is_admin_interface(GetParam().address), GetParam().admin_interface)
        << GetParam().address;
}

// Worked rules: http or https with /admin or anything below it is true. /admin/login and anything
// below it is false, but /admin/loginx is true, so login is matched as a whole path segment.
// Matching is case-sensitive (/Admin), /administrator is not a prefix match, and a query naming
// /admin does not count. The qyn and ftp schemes, the empty string and a path with no scheme are
// all false.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AdminInterfaceTest,
    ::testing::Values(AddressCase{"http://127.0.0.1:4200/admin", true},
                      AddressCase{"http://127.0.0.1:4200/admin/", true},
                      AddressCase{"http://127.0.0.1:4200/admin/orders", true},
                      AddressCase{"https://shop.example/admin/orders?tab=2#top", true},
                      AddressCase{"http://127.0.0.1:4200/admin/loginx", true},
                      AddressCase{"http://127.0.0.1:4200/admin/login", false},
                      AddressCase{"http://127.0.0.1:4200/admin/login/", false},
                      AddressCase{"http://127.0.0.1:4200/admin/login/reset", false},
                      AddressCase{"http://127.0.0.1:4200/admin/login?next=/admin/orders", false},
                      AddressCase{"http://127.0.0.1:4200/Admin/orders", false},
                      AddressCase{"http://127.0.0.1:4200/administrator", false},
                      AddressCase{"http://127.0.0.1:4200/", false},
                      AddressCase{"http://127.0.0.1:4200/tv", false},
                      AddressCase{"qyn://localhost/index.html", false},
                      AddressCase{"qyn://localhost/admin/orders", false},
                      AddressCase{"ftp://host/admin/orders", false}, AddressCase{"", false},
                      AddressCase{"/admin/orders", false}),
    [](const auto& info) { return test::case_name(info.index, info.param.address); });

}  // namespace
}  // namespace qyn
