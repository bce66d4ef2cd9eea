// Which pages are the shop server's, when its health route says it is up, and what the waiting
// page learns about a supervised server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "fake_app.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/supervision/app_state.hpp"
#include "qyn/windows/server_pages.hpp"
#include "user_folders.hpp"

namespace qyn {
namespace {

using testing_support::FakeApp;

struct RouteCase {
    std::string name;
    std::string page;
    std::string server;
    std::optional<std::string> route;

    friend void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }
};

const RouteCase route_cases[] = {
    {"admin_page", "http://127.0.0.1:4200/admin/orders?x=1#top", "http://127.0.0.1:4200",
     "http://127.0.0.1:4200/api/health"},
    {"root_of_a_saved_address", "http://192.168.1.50:4200/", "http://192.168.1.50:4200",
     "http://192.168.1.50:4200/api/health"},
    {"trailing_slashes_of_a_saved_address", "http://192.168.1.50:4200/tv",
     "http://192.168.1.50:4200//", "http://192.168.1.50:4200/api/health"},
    {"default_port_written_out", "https://shop.example/", "https://shop.example:443",
     "https://shop.example/api/health"},
    {"host_case_does_not_matter", "http://SHOP.example:4200/a", "http://shop.example:4200",
     "http://shop.example:4200/api/health"},
    {"address_with_a_path_keeps_it_as_the_start_page_does", "http://10.0.0.5/shop/admin",
     "http://10.0.0.5/shop", "http://10.0.0.5/shop/api/health"},
    {"other_port", "http://127.0.0.1:4201/admin", "http://127.0.0.1:4200", std::nullopt},
    {"other_host", "http://localhost:4200/admin", "http://127.0.0.1:4200", std::nullopt},
    {"other_scheme", "https://127.0.0.1:4200/admin", "http://127.0.0.1:4200", std::nullopt},
    {"the_shells_own_page", "qyn://localhost/index.html", "http://127.0.0.1:4200", std::nullopt},
    {"a_page_that_is_no_address", "127.0.0.1:4200/admin", "http://127.0.0.1:4200", std::nullopt},
    {"a_server_address_that_is_none", "http://127.0.0.1:4200/", "not an address", std::nullopt},
};

class HealthRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(HealthRoute, OnlyForPagesOfTheServersOrigin) {
    EXPECT_EQ(health_route_of(GetParam().page, GetParam().server), GetParam().route);
}

INSTANTIATE_TEST_SUITE_P(Table, HealthRoute, ::testing::ValuesIn(route_cases),
                         [](const auto& info) { return info.param.name; });

struct AnswerCase {
    std::string name;
    int status;
    std::string body;
    bool healthy;

    friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

const AnswerCase answer_cases[] = {
    {"the_servers_answer", 200, R"({"status":"ok","service":"qyn-shop-server"})", true},
    {"any_2xx", 204, R"({"service":"qyn-shop-server"})", true},
    {"another_service", 200, R"({"status":"ok","service":"grafana"})", false},
    {"the_marker_in_another_case", 200, R"({"service":"QYN-shop-server"})", false},
    {"the_marker_not_as_text", 200, R"({"service":["qyn-shop-server"]})", false},
    {"no_json", 200, "<!doctype html><title>router</title>", false},
    {"json_but_no_object", 200, R"("qyn-shop-server")", false},
    {"recovery_mode", 503, R"({"status":"recovery","service":"qyn-shop-server"})", false},
    {"server_error", 500, R"({"service":"qyn-shop-server"})", false},
    {"a_redirect", 302, R"({"service":"qyn-shop-server"})", false},
};

class HealthAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HealthAnswer, IsUpAsTheStartPageJudgesHealthy) {
    EXPECT_EQ(is_healthy_answer(GetParam().status, GetParam().body), GetParam().healthy);
}

INSTANTIATE_TEST_SUITE_P(Table, HealthAnswer, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return info.param.name; });

TEST(WaitingPageState, NamesOnlyABackOffAndAStop) {
    EXPECT_EQ(waiting_page_state(SupervisorStatus::backoff), "backoff");
    EXPECT_EQ(waiting_page_state(SupervisorStatus::stopped), "stopped");
    for (auto status :
         {SupervisorStatus::not_started, SupervisorStatus::starting, SupervisorStatus::running}) {
        EXPECT_EQ(waiting_page_state(status), "") << to_text(status);
    }
}

class WindowServerPages : public testing_support::UserFoldersTest {
   protected:
    void save_server_url(std::optional<std::string> url) {
        ASSERT_TRUE(save_shell_config(app_.context().identifier, ShellConfig{url, std::nullopt}));
    }
    void manage_state(Role role) {
        app_.manage(
            std::make_shared<AppState>(AppState{std::make_shared<ServerSupervisor>(), role}));
    }

    FakeApp app_;
};

TEST_F(WindowServerPages, AdminMainWindowServesTheLocalServerWhateverIsSaved) {
    manage_state(Role::admin);
    save_server_url("http://192.168.1.50:4200");
    const desktop::ServerPages pages = main_window_server_pages(app_, Role::admin);
    EXPECT_EQ(pages.waiting_page, "qyn://localhost/waiting.html");
    EXPECT_EQ(pages.health_route("http://127.0.0.1:4200/admin"),
              "http://127.0.0.1:4200/api/health");
    EXPECT_EQ(pages.health_route("http://192.168.1.50:4200/"), std::nullopt);
    ASSERT_TRUE(pages.state);
    EXPECT_EQ(pages.state(), "");  // a supervisor that has started nothing yet
    EXPECT_TRUE(pages.is_healthy(200, R"({"service":"qyn-shop-server"})"));
}

TEST_F(WindowServerPages, ClientMainWindowFollowsTheSavedAddressAsItChanges) {
    manage_state(Role::client);
    const desktop::ServerPages pages = main_window_server_pages(app_, Role::client);
    EXPECT_FALSE(pages.state);  // no server of its own to tell about
    EXPECT_EQ(pages.health_route("http://127.0.0.1:4200/"), std::nullopt);  // nothing saved yet

    save_server_url("http://192.168.1.50:4200");
    EXPECT_EQ(pages.health_route("http://192.168.1.50:4200/"),
              "http://192.168.1.50:4200/api/health");
    save_server_url("");
    EXPECT_EQ(pages.health_route("http://192.168.1.50:4200/"), std::nullopt);
}

TEST_F(WindowServerPages, TvWindowTellsTheSupervisorsStateOnlyForTheLocalServer) {
    // A server that ends with 0 is not started again: the supervisor stops for good.
    auto supervisor = std::make_shared<ServerSupervisor>();
    app_.manage(std::make_shared<AppState>(AppState{supervisor, Role::admin}));
    supervisor->hand_over_plan({"/bin/true", {}, {}, std::nullopt});
    supervisor->connect(app_, app_.context().identifier);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (supervisor->status() != SupervisorStatus::stopped) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const desktop::ServerPages pages = tv_window_server_pages(app_);
    ASSERT_TRUE(pages.state);
    EXPECT_EQ(pages.health_route("http://127.0.0.1:4200/tv"), "http://127.0.0.1:4200/api/health");
    EXPECT_EQ(pages.state(), "stopped");

    save_server_url("http://192.168.1.50:4200/");
    EXPECT_EQ(pages.health_route("http://192.168.1.50:4200/tv"),
              "http://192.168.1.50:4200/api/health");
    EXPECT_EQ(pages.health_route("http://127.0.0.1:4200/tv"), std::nullopt);
    EXPECT_EQ(pages.state(), "");  // the local server's state says nothing about that one
    supervisor->stop();
}

TEST_F(WindowServerPages, WithoutAppStateThereIsNoStateToTell) {
    EXPECT_FALSE(tv_window_server_pages(app_).state);
}

}  // namespace
}  // namespace qyn
