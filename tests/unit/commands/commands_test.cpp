#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "null_app.hpp"
#include "qyn/commands/commands.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/supervision/output_log.hpp"
#include "user_folders.hpp"

namespace qyn {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::UserFoldersTest;
using testing_support::write_file;

/// The framework as far as the commands reach it: the packaged identity, and events and UI
/// work that the supervisor may hand it. Windows, menus and dialogs are not the commands' to
/// touch, so asking for one is a test failure.
class FakeApp : public testing_support::NullApp {
   public:
    explicit FakeApp(std::string identifier) {
        context_.product_name = "QYN Test";
        context_.version = "2.0.0";
        context_.identifier = std::move(identifier);
    }

    std::shared_ptr<desktop::Window> window(std::string_view) override {
        ADD_FAILURE() << "a command looked for a window";
        return nullptr;
    }
    void create_window(const desktop::WindowOptions&) override {
        ADD_FAILURE() << "a command opened a window";
    }
    desktop::Menu build_menu(const std::vector<desktop::MenuItemSpec>&) override {
        ADD_FAILURE() << "a command built a menu";
        return {};
    }
    void set_app_menu(const desktop::Menu&) override { ADD_FAILURE() << "a command set a menu"; }
    void message(desktop::MessageKind, const std::string&) override {
        ADD_FAILURE() << "a command showed a message box";
    }
    bool ask(const std::string&, const std::string&, const std::string&) override {
        ADD_FAILURE() << "a command asked a question";
        return false;
    }
    std::optional<std::string> save_dialog(const std::string&) override {
        ADD_FAILURE() << "a command showed a save dialog";
        return std::nullopt;
    }
    void exit() override { ADD_FAILURE() << "a command ended the application"; }
};

/// One shell of a role: its real supervisor, the fake framework and private user folders.
class Commands : public UserFoldersTest {
   protected:
    void TearDown() override {
        for (const auto& supervisor : supervisors_) supervisor->stop();
        UserFoldersTest::TearDown();
    }

    std::optional<desktop::Answer> call(Role role, const std::string& command,
                                        json args = json::object()) {
        auto& state = state_for(role);
        return dispatch_command(app_, state, desktop::Invocation{command, std::move(args)});
    }

    /// The answer as the page receives it: resolved or rejected, and the JSON text.
    std::string answer_text(Role role, const std::string& command, json args = json::object()) {
        auto answer = call(role, command, std::move(args));
        if (!answer) return "not handled";
        return std::string(answer->ok ? "resolve " : "reject ") + answer->value.dump();
    }

    const AppState& state_for(Role role) {
        auto& state = states_[static_cast<int>(role)];
        if (!state) {
            supervisors_.push_back(std::make_shared<ServerSupervisor>());
            state = std::make_unique<AppState>(AppState{supervisors_.back(), role});
        }
        return *state;
    }

    FakeApp app_{std::string(identifier)};

   private:
    std::vector<std::shared_ptr<ServerSupervisor>> supervisors_;
    std::unique_ptr<AppState> states_[3];
};

struct AnswerCase {
    Role role;
    std::string command;
    std::string answer;
};

TEST_F(Commands, AnswerByRoleOnAFreshMachine) {
    const std::vector<AnswerCase> cases = {
        {Role::admin, "get_config",
         R"(resolve {"role":"admin","serverUrl":null,"serverLaunch":null})"},
        {Role::client, "get_config",
         R"(resolve {"role":"client","serverUrl":null,"serverLaunch":null})"},
        {Role::tv, "get_config", R"(resolve {"role":"tv","serverUrl":null,"serverLaunch":null})"},
        {Role::admin, "server_status", R"(resolve "not-started")"},
        {Role::client, "server_status", R"(resolve "not-started")"},
        {Role::tv, "server_status", R"(resolve "not-started")"},
        {Role::admin, "boot_milestones", "resolve []"},
        {Role::client, "boot_milestones", R"(reject "no server output on this role")"},
        {Role::tv, "boot_milestones", R"(reject "no server output on this role")"},
        {Role::admin, "server_output_tail", R"(resolve "")"},
        {Role::client, "server_output_tail", R"(reject "no server output on this role")"},
        {Role::tv, "server_output_tail", R"(reject "no server output on this role")"},
        {Role::client, "connect", "resolve null"},
        {Role::tv, "connect", "resolve null"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(std::string(to_text(expected.role)) + " " + expected.command);
        EXPECT_EQ(answer_text(expected.role, expected.command), expected.answer);
    }
}

TEST_F(Commands, ConnectStartsNothingOnRolesWithoutAServer) {
    for (Role role : {Role::client, Role::tv}) {
        SCOPED_TRACE(to_text(role));
        EXPECT_EQ(answer_text(role, "connect"), "resolve null");
        EXPECT_EQ(answer_text(role, "connect"), "resolve null");
        EXPECT_EQ(answer_text(role, "server_status"), R"(resolve "not-started")");
    }
    EXPECT_FALSE(std::filesystem::exists(data_home_ / identifier)) << "no output log begun";
}

TEST_F(Commands, ConnectResolvesWithNullOnAdminEveryTime) {
    EXPECT_EQ(answer_text(Role::admin, "connect"), "resolve null");
    EXPECT_EQ(answer_text(Role::admin, "connect"), "resolve null");
}

TEST_F(Commands, ConnectOnAdminReachesTheSupervisor) {
    // With no launch plan handed over, the first attempt fails at once and says so.
    EXPECT_EQ(answer_text(Role::admin, "connect"), "resolve null");
    EXPECT_NE(answer_text(Role::admin, "server_status"), R"(resolve "not-started")");

    const std::string milestones = answer_text(Role::admin, "boot_milestones");
    EXPECT_TRUE(milestones.starts_with(R"(resolve [{"step":"spawn","state":"fail","error":")"))
        << milestones;
    EXPECT_TRUE(milestones.ends_with(R"(","detail":null}])")) << milestones;
}

TEST_F(Commands, ServerOutputTailIsTheEndOfTheLogFromAWholeLine) {
    auto log = output_log_path(identifier);
    ASSERT_TRUE(log.ok());
    std::string text;
    for (int line = 100; line < 200; ++line) {
        text += "server line " + std::to_string(line) + " ........\n";  // 30 bytes
    }
    write_file(log.value(), text);

    auto answer = call(Role::admin, "server_output_tail");
    ASSERT_TRUE(answer && answer->ok);
    const std::string tail = answer->value.get<std::string>();
    EXPECT_LE(tail.size(), 2048u);
    EXPECT_GT(tail.size(), 2048u - 30u);
    EXPECT_TRUE(tail.starts_with("server line ")) << tail.substr(0, 40);
    EXPECT_TRUE(text.ends_with(tail));
}

TEST_F(Commands, SaveDiagnosticsWritesTheReportOfTheRoleToTheDesktop) {
    const fs::path desktop = home_ / "Desktop";
    fs::create_directories(desktop);
    for (Role role : {Role::admin, Role::client, Role::tv}) {
        SCOPED_TRACE(to_text(role));
        auto answer = call(role, "save_diagnostics");
        ASSERT_TRUE(answer && answer->ok) << answer->value.dump();
        EXPECT_EQ(answer->value.at("folder"), "Desktop");
        const std::string name = answer->value.at("fileName").get<std::string>();
        EXPECT_TRUE(name.starts_with("qyn-diagnostics-" + std::string(to_text(role)) + "-"))
            << name;

        const std::string report = read_file(desktop / name);
        EXPECT_NE(report.find("Role: " + std::string(to_text(role)) + "\n"), std::string::npos);
        EXPECT_NE(report.find("Shell version: 2.0.0\n"), std::string::npos);
        EXPECT_NE(report.find(role == Role::admin ? "Supervisor: not-started\n"
                                                  : "Supervisor: not supervised\n"),
                  std::string::npos)
            << report;
    }
}

TEST_F(Commands, SaveDiagnosticsWithoutADesktopFolderNamesTheHomeFolderItUsed) {
    auto answer = call(Role::client, "save_diagnostics");
    ASSERT_TRUE(answer && answer->ok) << answer->value.dump();
    EXPECT_EQ(answer->value.at("folder"), home_.string());
    EXPECT_TRUE(fs::exists(home_ / answer->value.at("fileName").get<std::string>()));
    EXPECT_FALSE(fs::exists(home_ / "Desktop")) << "the desktop folder is never created";
}

TEST_F(Commands, SaveDiagnosticsRejectsWithTheWritingFailure) {
    fs::remove_all(home_);
    EXPECT_EQ(answer_text(Role::client, "save_diagnostics"),
              R"x(reject "No such file or directory (os error 2)")x");
}

TEST_F(Commands, OnlyTheExactNamesAreCommands) {
    for (const char* name : {"Get_Config", "GET_CONFIG", "get-config", "getConfig", "get_config ",
                             "save-config", "Connect", "", "run_script"}) {
        for (Role role : {Role::admin, Role::client, Role::tv}) {
            EXPECT_EQ(answer_text(role, name), "not handled") << name;
        }
    }
}

TEST_F(Commands, GetConfigReadsTheFileAnewEveryTime) {
    write_file(config_file(), R"({"serverUrl":"http://10.0.0.5:4200","serverLaunch":"bundled"})");
    EXPECT_EQ(answer_text(Role::client, "get_config"),
              R"(resolve {"role":"client","serverUrl":"http://10.0.0.5:4200",)"
              R"("serverLaunch":"bundled"})");
    write_file(config_file(), R"({"serverUrl":"http://10.0.0.6:4200","serverLaunch":"Dev"})");
    EXPECT_EQ(answer_text(Role::client, "get_config"),
              R"(resolve {"role":"client","serverUrl":null,"serverLaunch":null})");
}

struct SaveCase {
    std::string name;
    json config;
    std::string file;  // what the shell writes
};

TEST_F(Commands, SaveConfigStoresTheRecordAsReceived) {
    const std::vector<SaveCase> cases = {
        {"address_without_launch",
         {{"serverUrl", "http://192.168.1.50:4200"}, {"serverLaunch", nullptr}},
         "{\n  \"serverUrl\": \"http://192.168.1.50:4200\",\n  \"serverLaunch\": null\n}"},
        {"only_address",
         {{"serverUrl", " http://x "}},
         "{\n  \"serverUrl\": \" http://x \",\n  \"serverLaunch\": null\n}"},
        {"empty_address_and_unknown_key",
         {{"serverUrl", ""}, {"serverLaunch", "bundled"}, {"note", 1}},
         "{\n  \"serverUrl\": \"\",\n  \"serverLaunch\": \"bundled\"\n}"},
        {"nothing", json::object(), "{\n  \"serverUrl\": null,\n  \"serverLaunch\": null\n}"},
    };
    for (Role role : {Role::admin, Role::tv}) {
        for (const auto& expected : cases) {
            SCOPED_TRACE(std::string(to_text(role)) + " " + expected.name);
            write_file(config_file(), R"({"serverUrl":"old","serverLaunch":"dev"})");
            EXPECT_EQ(answer_text(role, "save_config", {{"config", expected.config}}),
                      "resolve null");
            EXPECT_EQ(read_file(config_file()), expected.file);

            auto read_back = call(role, "get_config");
            ASSERT_TRUE(read_back && read_back->ok);
            EXPECT_EQ(read_back->value["serverUrl"].dump(),
                      expected.config.value("serverUrl", json()).dump());
            EXPECT_EQ(read_back->value["serverLaunch"].dump(),
                      expected.config.value("serverLaunch", json()).dump());
        }
    }
}

TEST_F(Commands, SaveConfigRejectsAMalformedArgumentBeforeWriting) {
    const std::string prefix = "invalid args `config` for command `save_config`: ";
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), prefix + "missing required key `config`"},
        {{{"configuration", {{"serverUrl", "x"}}}}, prefix + "missing required key `config`"},
        {{{"config", nullptr}},
         prefix + "expected an object with `serverUrl` and `serverLaunch`, found null"},
        {{{"config", json::array({"x", "dev"})}},
         prefix + "expected an object with `serverUrl` and `serverLaunch`, found array"},
        {{{"config", "http://x"}},
         prefix + "expected an object with `serverUrl` and `serverLaunch`, found string"},
        {{{"config", {{"serverUrl", "x"}, {"serverLaunch", "Dev"}}}},
         prefix + R"(`serverLaunch` must be "dev", "bundled" or null)"},
        {{{"config", {{"serverUrl", "x"}, {"serverLaunch", "BUNDLED"}}}},
         prefix + R"(`serverLaunch` must be "dev", "bundled" or null)"},
        {{{"config", {{"serverLaunch", 1}}}},
         prefix + R"(`serverLaunch` must be "dev", "bundled" or null)"},
        {{{"config", {{"serverUrl", 4200}}}}, prefix + "`serverUrl` must be a string or null"},
        {{{"config", {{"serverUrl", {{"host", "x"}}}}}},
         prefix + "`serverUrl` must be a string or null"},
    };
    const std::string stored = R"({"serverUrl":"http://keep:4200","serverLaunch":"dev"})";
    write_file(config_file(), stored);
    for (const auto& [args, rejection] : cases) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(answer_text(Role::admin, "save_config", args),
                  "reject " + json(rejection).dump());
        EXPECT_EQ(read_file(config_file()), stored);
    }

    std::filesystem::remove_all(config_home_);
    EXPECT_FALSE(call(Role::client, "save_config", json::object())->ok);
    EXPECT_FALSE(std::filesystem::exists(config_home_)) << "a rejected call creates no folder";
}

TEST_F(Commands, SaveConfigRejectsWithTheOperatingSystemsText) {
    write_file(root_ / "plain-file", "x");
    environment_.set("XDG_CONFIG_HOME", (root_ / "plain-file").string());
    EXPECT_EQ(answer_text(Role::client, "save_config", {{"config", {{"serverUrl", "http://x"}}}}),
              R"x(reject "Not a directory (os error 20)")x");
}

TEST_F(Commands, ServerOutputTailRejectsWhenTheLogHasNoFolder) {
    environment_.unset("XDG_DATA_HOME");
    environment_.set("HOME", "relative/home");
    EXPECT_EQ(answer_text(Role::admin, "server_output_tail"), R"(reject "unknown path")");
    EXPECT_EQ(answer_text(Role::tv, "server_output_tail"),
              R"(reject "no server output on this role")");
}

}  // namespace
}  // namespace qyn
