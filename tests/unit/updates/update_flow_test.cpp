// The update flow as the user meets it: the real updater, a real update server on 127.0.0.1,
// packages signed by the real minisign tool, the real supervisor with a real server child,
// and an App that records the message boxes and answers the offer.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdlib>

#include "eventually.hpp"
#include "fake_app.hpp"
#include "qyn/supervision/app_state.hpp"
#include "qyn/updates/update_flow.hpp"
#include "update_support.hpp"

namespace qyn {
namespace {

using desktop::MessageKind;
using test::eventually;
using testing_support::read_file;
using testing_support::SigningKey;
using testing_support::TempDir;
using testing_support::UpdateServer;
using testing_support::write_file;

constexpr const char* unreachable =
    "Could not reach the update server. Check the internet connection and try again. Contact QYN "
    "support.";
constexpr const char* not_installed =
    "The update could not be downloaded or verified. No changes were made. Contact QYN support.";
constexpr const char* offer =
    "Update available: v2.1.0\nInstalled: v2.0.0\n\nThe app will close, install, and reopen "
    "itself. If it does not reopen on its own, start it again.";
const std::string endpoint_path = "/shop/admin/linux/x86_64/2.0.0";
// How a release signs version 2.1.0's package.
constexpr const char* release_comment = "QYN 2.1.0 linux-x86_64 qyn_2.1.0_linux-x86_64.run";

// A process that exists and has not ended ("Z" is a zombie: ended, not yet reaped).
bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto after_name = stat.rfind(") ");
    return after_name != std::string::npos && stat[after_name + 2] != 'Z';
}

// Starts a program of the installed folder as the menu would: not below this process, which
// is then no part of what the shell itself runs. Returns once it runs from the folder.
pid_t start_elsewhere(const std::filesystem::path& program) {
    const std::string command =
        "'" + program.string() + "' 600 < /dev/null > /dev/null 2>&1 & echo $!";
    // This process stands for the shell, a child subreaper once it supervises a server: the
    // program, orphaned by the shell that started it, would come to it and count as its own.
    // A program the user started is nobody's here, so it goes where orphans go elsewhere.
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[32] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe) ::pclose(pipe);
    ::prctl(PR_SET_CHILD_SUBREAPER, subreaper);
    if (!read) throw std::runtime_error("cannot start " + program.string());
    const pid_t pid = std::stoi(line);
    const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
    eventually([&] {
        std::error_code error;
        return std::filesystem::read_symlink(exe, error) == program;
    });
    return pid;
}

class UpdateFlow : public ::testing::Test {
   protected:
    TempDir folder;
    SigningKey key{folder.path(), "release"};
    UpdateServer server{folder.path()};
    testing_support::FakeApp app;
    std::filesystem::path installer_marker = folder.path() / "installer-ran";
    // Copies of sleep named as the roles, for a test to run as the user's other programs.
    std::filesystem::path installed =
        testing_support::installed_folder(folder.path(), {"qyn-client", "qyn-tv", "node"});
    std::filesystem::path server_pid_file = folder.path() / "server.pid";

    // TMPDIR too: the installers that ran stay where the updater put them.
    testing_support::ScopedEnvironment environment{
        folder.path(), {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME", "TMPDIR"}};

    void SetUp() override {
        app.context().product_name = "QYN Admin";
        app.context().version = "2.0.0";
        app.context().identifier = "app.qyn.test";
        app.context().update_endpoint =
            server.base() + "/shop/admin/{{target}}/{{arch}}/{{current_version}}";
        app.context().update_public_key = key.packaged();
        app.installed_executable = installed;
    }

    // The installer notes what it was told: what to replace and whom to wait for.
    std::filesystem::path write_installer(const std::string& name = "installer.run",
                                          const std::string& extra = "") {
        const auto path = folder.path() / name;
        const std::string script =
            "#!/bin/sh\n"
            "echo \"$*\" > '" +
            installer_marker.string() +
            "'\n"
            "exit 0\n" +
            extra +
            // Enough bytes for many chunks and a visible progress.
            "# " + std::string(3 * 1048576, 'x') + "\n";
        write_file(path, script);
        return path;
    }

    void offer_package(const std::string& signature, nlohmann::json package_route) {
        server.set_route(
            endpoint_path,
            {{"body",
              nlohmann::json{
                  {"version", "2.1.0"},
                  {"notes", "Fixes"},
                  {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms",
                   {{"linux-x86_64", {{"url", server.url("/package")}, {"signature", signature}}}}}}
                  .dump()}});
        server.set_route("/package", std::move(package_route));
    }

    // The admin shell's state, with the real supervisor running a real shop server stand-in.
    std::shared_ptr<ServerSupervisor> start_shop_server() {
        auto supervisor = std::make_shared<ServerSupervisor>();
        supervisor->hand_over_plan(
            LaunchPlan{"/bin/sh",
                       {"-c", "echo $$ > '" + server_pid_file.string() + "'; exec sleep 600"},
                       {},
                       folder.path().string()});
        app.manage(std::make_shared<AppState>(AppState{supervisor, Role::admin}));
        supervisor->connect(app, app.context().identifier);
        EXPECT_TRUE(eventually([&] { return !read_file(server_pid_file).empty(); }));
        return supervisor;
    }

    pid_t server_pid() const { return std::stoi(read_file(server_pid_file)); }

    std::vector<std::string> messages_of(MessageKind kind) const {
        std::vector<std::string> texts;
        for (const auto& message : app.messages()) {
            if (message.kind == kind) texts.push_back(message.text);
        }
        return texts;
    }

    std::size_t requests_for(const std::string& path) const {
        auto requests = server.requests();
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), path));
    }
};

TEST_F(UpdateFlow, UpToDateNamesTheInstalledVersion) {
    const nlohmann::json answers[] = {
        {{"status", 204}},
        {{"body", R"({"version":"1.9.3","url":"http://127.0.0.1:9/p","signature":"s"})"}},
        {{"body", R"({"version":"2.0.0","url":"http://127.0.0.1:9/p","signature":"s"})"}},
    };
    for (const auto& answer : answers) {
        testing_support::FakeApp fresh(app.context());
        server.set_route(endpoint_path, answer);
        run_update_flow(fresh, Role::admin);
        ASSERT_EQ(fresh.messages().size(), 1u) << answer;
        EXPECT_EQ(fresh.messages()[0].kind, MessageKind::info);
        EXPECT_EQ(fresh.messages()[0].text, "You're up to date. (v2.0.0)");
        EXPECT_TRUE(fresh.questions().empty());
    }
}

TEST_F(UpdateFlow, EveryFailureBeforeTheOfferIsTheOneWarning) {
    TempDir closed_folder;
    std::string closed_endpoint;
    {
        UpdateServer closed{closed_folder.path()};
        closed_endpoint = closed.base() + "/shop/admin/{{target}}/{{arch}}/{{current_version}}";
    }
    struct Case {
        const char* what;
        nlohmann::json answer;
        std::string endpoint;
        std::string key;
    };
    const Case cases[] = {
        {"no network", {{"status", 204}}, closed_endpoint, ""},
        {"server error", {{"status", 500}, {"body", "oops"}}, "", ""},
        {"not found", {{"status", 404}}, "", ""},
        {"unreadable answer", {{"body", "<html>maintenance</html>"}}, "", ""},
        {"no package for this platform",
         {{"body",
           R"({"version":"2.1.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"}},
         "",
         ""},
        {"updater cannot be set up", {{"status", 204}}, "", "bm8ga2V5"},
    };
    for (const auto& c : cases) {
        testing_support::FakeApp fresh(app.context());
        if (!c.endpoint.empty()) fresh.context().update_endpoint = c.endpoint;
        if (!c.key.empty()) fresh.context().update_public_key = c.key;
        server.set_route(endpoint_path, c.answer);
        run_update_flow(fresh, Role::admin);
        ASSERT_EQ(fresh.messages().size(), 1u) << c.what;
        EXPECT_EQ(fresh.messages()[0].kind, MessageKind::warning) << c.what;
        EXPECT_EQ(fresh.messages()[0].text, unreachable) << c.what;
        EXPECT_TRUE(fresh.questions().empty()) << c.what;
    }
}

TEST_F(UpdateFlow, LaterLeavesNoWindowAndNoDownloadAndTheNextCheckAsksAgain) {
    offer_package(key.sign(write_installer(), release_comment),
                  {{"file", (folder.path() / "installer.run").string()}});
    app.answer_yes = false;

    run_update_flow(app, Role::admin);
    EXPECT_EQ(app.questions(),
              (std::vector<std::string>{std::string(offer) + "|Install now|Later"}));
    EXPECT_TRUE(app.messages().empty());
    EXPECT_FALSE(app.had_window("update-progress"));
    EXPECT_EQ(requests_for("/package"), 0u);

    run_update_flow(app, Role::admin);
    EXPECT_EQ(requests_for(endpoint_path), 2u);
    EXPECT_EQ(app.questions().size(), 2u);
}

// The installer changes nothing before the shell's process has ended; by then the shop
// server is gone, stopped by the before-exit hook.
TEST_F(UpdateFlow, InstallStartsTheInstallerThenStopsTheShopServerAndEnds) {
    auto supervisor = start_shop_server();
    const pid_t shop_server = server_pid();
    const auto installer = write_installer();
    offer_package(key.sign(installer, release_comment), {{"file", installer.string()}});
    app.answer_yes = true;

    run_update_flow(app, Role::admin);

    ASSERT_TRUE(eventually([&] { return !read_file(installer_marker).empty(); }));
    EXPECT_NE(read_file(installer_marker).find(" --wait " + std::to_string(::getpid()) + "\n"),
              std::string::npos)
        << read_file(installer_marker);
    EXPECT_FALSE(process_alive(shop_server));
    EXPECT_EQ(app.exits(), 1);
    EXPECT_TRUE(app.messages().empty());
    ASSERT_TRUE(app.had_window("update-progress"));
    const auto window = app.window_state("update-progress");
    EXPECT_FALSE(window.open);  // closed when the last chunk had arrived
    ASSERT_FALSE(window.scripts.empty());
    EXPECT_NE(window.scripts.back().find("\"3.0 of 3.0 MB\""), std::string::npos)
        << window.scripts.back();
}

TEST_F(UpdateFlow, RefusedPackageShowsTheErrorRunsNothingAndLeavesTheServerRunning) {
    auto supervisor = start_shop_server();
    SigningKey other_key(folder.path(), "other");
    const auto installer = write_installer();
    const std::string signature = key.sign(installer, release_comment);
    const std::string signature_file =
        read_file(std::filesystem::path(installer).concat(".minisig"));
    const auto tampered = write_installer("tampered.run", "echo tampered\n");
    std::string edited_comment = signature_file;
    edited_comment.replace(edited_comment.find("QYN 2.1.0"), 9, "QYN 9.9.9");
    // An old release, signed for real, offered as the new one.
    const auto old_release = write_installer("old.run", "echo old release\n");
    const std::string old_signature =
        key.sign(old_release, "QYN 1.9.0 linux-x86_64 qyn_1.9.0_linux-x86_64.run");
    // Signed and verified, yet no program: the installer cannot be started.
    auto signed_file = [&](const std::string& name, std::string_view content) {
        const auto path = folder.path() / name;
        write_file(path, content);
        return std::pair{key.sign(path, release_comment), nlohmann::json{{"file", path.string()}}};
    };
    const auto [empty_signature, empty_route] = signed_file("empty.run", "");
    const auto [text_signature, text_route] = signed_file("text.run", "echo no interpreter line\n");

    struct Case {
        const char* what;
        std::string signature;
        nlohmann::json route;
    };
    const Case cases[] = {
        {"bad signature", signature, {{"file", tampered.string()}}},
        {"signed by another key",
         other_key.sign(tampered, release_comment),
         {{"file", tampered.string()}}},
        {"tampered trusted comment",
         testing_support::base64(edited_comment),
         {{"file", installer.string()}}},
        {"old release offered as newer", old_signature, {{"file", old_release.string()}}},
        {"truncated download", signature, {{"file", installer.string()}, {"truncate_to", 100000}}},
        {"package missing", signature, {{"status", 404}}},
        {"empty package", empty_signature, empty_route},
        {"package that is no program", text_signature, text_route},
    };
    for (const auto& c : cases) {
        testing_support::FakeApp fresh(app.context());
        fresh.manage(app.state<AppState>());
        fresh.installed_executable = installed;
        fresh.answer_yes = true;
        offer_package(c.signature, c.route);

        run_update_flow(fresh, Role::admin);

        ASSERT_EQ(fresh.messages().size(), 1u) << c.what;
        EXPECT_EQ(fresh.messages()[0].kind, MessageKind::error) << c.what;
        EXPECT_EQ(fresh.messages()[0].text, not_installed) << c.what;
        ASSERT_TRUE(fresh.had_window("update-progress")) << c.what;
        EXPECT_FALSE(fresh.has_window("update-progress")) << c.what;
        EXPECT_EQ(fresh.exits(), 0) << c.what;
        EXPECT_EQ(supervisor->status(), SupervisorStatus::running) << c.what;
        EXPECT_TRUE(process_alive(server_pid())) << c.what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(installer_marker));
}

// IT installs the next version with the package manager: "Install now" could only fail there.
TEST_F(UpdateFlow, APackageManagedCopyIsToldHowTheUpdateIsInstalledAndDownloadsNothing) {
    write_file(installed.parent_path() / ".managed-by-package-manager", "");
    const auto installer = write_installer();
    offer_package(key.sign(installer, release_comment), {{"file", installer.string()}});
    app.answer_yes = true;

    run_update_flow(app, Role::admin);

    EXPECT_TRUE(app.questions().empty());
    ASSERT_EQ(app.messages().size(), 1u);
    EXPECT_EQ(app.messages()[0].kind, MessageKind::info);
    EXPECT_EQ(app.messages()[0].text,
              "Update available: v2.1.0\nInstalled: v2.0.0\n\nThis copy of QYN is installed "
              "through the system's package manager. Install the new version the same way, or ask "
              "whoever looks after this computer.");
    EXPECT_FALSE(app.had_window("update-progress"));
    EXPECT_EQ(requests_for("/package"), 0u);
    EXPECT_EQ(app.exits(), 0);
}

// Another role of the same folder would go on running files that the update replaces: the
// user is told what to close, and nothing is downloaded or stopped. What the shell started
// itself from the folder (its shop server runs the folder's node) is no other program.
TEST_F(UpdateFlow, OtherProgramsOfTheFolderAreNamedAndNothingIsDownloaded) {
    auto supervisor = start_shop_server();
    const auto installer = write_installer();
    offer_package(key.sign(installer, release_comment), {{"file", installer.string()}});
    const auto program = [&](const char* name) { return installed.parent_path() / name; };

    struct Case {
        const char* what;
        std::vector<const char*> running;
        const char* message;
    };
    const Case cases[] = {
        {"another role",
         {"qyn-tv"},
         "The update cannot be installed while QYN TV is open. Close QYN TV, then check for "
         "updates again."},
        {"two other roles",
         {"qyn-tv", "qyn-client"},
         "The update cannot be installed while QYN Client and QYN TV are open. Close QYN Client "
         "and QYN TV, then check for updates again."},
        {"a shop server left behind, the admin's",
         {"node"},
         "The update cannot be installed while QYN Admin is open. Close QYN Admin, then check for "
         "updates again."},
    };
    for (const auto& c : cases) {
        std::vector<pid_t> others;
        for (const char* name : c.running) others.push_back(start_elsewhere(program(name)));
        testing_support::FakeApp fresh(app.context());
        fresh.manage(app.state<AppState>());
        fresh.installed_executable = installed;
        fresh.answer_yes = true;

        run_update_flow(fresh, Role::admin);

        ASSERT_EQ(fresh.messages().size(), 1u) << c.what;
        EXPECT_EQ(fresh.messages()[0].kind, MessageKind::warning) << c.what;
        EXPECT_EQ(fresh.messages()[0].text, c.message) << c.what;
        EXPECT_FALSE(fresh.had_window("update-progress")) << c.what;
        EXPECT_EQ(fresh.exits(), 0) << c.what;
        EXPECT_EQ(supervisor->status(), SupervisorStatus::running) << c.what;
        for (pid_t other : others) ::kill(other, SIGKILL);
        for (pid_t other : others) EXPECT_TRUE(eventually([&] { return !process_alive(other); }));
    }
    EXPECT_EQ(requests_for("/package"), 0u);

    // The shell's own server, run from the folder, does not stand in the way.
    pid_t own_server = 0;
    std::string sleep_seconds = "600";
    std::string node = program("node").string();
    char* argv[] = {node.data(), sleep_seconds.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&own_server, node.c_str(), nullptr, nullptr, argv, environ), 0);
    app.answer_yes = true;
    run_update_flow(app, Role::admin);
    EXPECT_TRUE(eventually([&] { return !read_file(installer_marker).empty(); }));
    EXPECT_EQ(app.exits(), 1);
    ::kill(own_server, SIGKILL);
    ::waitpid(own_server, nullptr, 0);
}

TEST_F(UpdateFlow, ClientInstallsWithoutStoppingAnythingAndWithoutAWindowWhenNoneCanBeBuilt) {
    // No AppState at all: a before-exit hook on this role would fail the install.
    const auto installer = write_installer();
    offer_package(key.sign(installer, release_comment), {{"file", installer.string()}});
    app.answer_yes = true;
    app.fail_windows = true;

    run_update_flow(app, Role::client);

    ASSERT_TRUE(eventually([&] { return !read_file(installer_marker).empty(); }));
    EXPECT_EQ(app.exits(), 1);
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(UpdateFlow, TwoQuickActivationsRunOneFlow) {
    server.set_route(endpoint_path, {{"status", 204}, {"delay_ms", 300}});
    start_update_flow(app, Role::tv);
    start_update_flow(app, Role::tv);
    EXPECT_TRUE(update_flow_running());
    ASSERT_TRUE(eventually([&] { return !update_flow_running(); }));
    EXPECT_EQ(app.messages().size(), 1u);
    EXPECT_EQ(requests_for(endpoint_path), 1u);

    // The flag was released: the next activation asks again.
    start_update_flow(app, Role::tv);
    ASSERT_TRUE(eventually([&] { return app.messages().size() == 2 && !update_flow_running(); }));
    EXPECT_EQ(requests_for(endpoint_path), 2u);
}

}  // namespace
}  // namespace qyn
