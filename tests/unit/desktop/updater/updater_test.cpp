// The updater facility against a real update server on 127.0.0.1 and packages signed by the
// real minisign tool.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <future>

#include "qyn/base/unique_fd.hpp"
#include "qyn/desktop/updater.hpp"
#include "update_support.hpp"
#include "updater/http.hpp"

namespace qyn {
namespace {

using desktop::parse_semantic_version;
using desktop::Update;
using desktop::UpdateError;
using testing_support::base64;
using testing_support::read_file;
using testing_support::SigningKey;
using testing_support::TempDir;
using testing_support::UpdateServer;
using testing_support::write_file;

// Each pair is checked by semantic-version precedence. A shorter pre-release comes first (alpha
// before alpha.1), numeric identifiers rank below alphanumeric ones (alpha.1 before alpha.beta),
// numbers compare by value (beta.2 before beta.11, 1.9.0 before 1.10.0), and a pre-release ranks
// below its release (2.0.1-0 before 2.0.1).
TEST(SemanticVersion, OrdersByPrecedence) {
    // Each is older than the next.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                                "1.0.0-rc.1",  "1.0.0",         "1.9.0",
                                                "1.10.0",      "2.0.0",         "2.0.1-0",
                                                "2.0.1",       "10.0.0"};
    // Only adjacent pairs are compared; the whole list is ordered because the ordering is
    // transitive. The form i + 1 < size cannot underflow on an empty list.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto older = parse_semantic_version(ascending[i]);
        auto newer = parse_semantic_version(ascending[i + 1]);
        // ASSERT ends the test at the first unparsable pair, before either optional is
        // dereferenced.
        ASSERT_TRUE(older && newer) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_LT(*older, *newer) << ascending[i] << " < " << ascending[i + 1];
    }
    // A leading "v" and build metadata both leave the version equal to the bare one.
    EXPECT_EQ(*parse_semantic_version("v2.0.0"), *parse_semantic_version("2.0.0"));
    EXPECT_EQ(*parse_semantic_version("2.0.0+build.7"), *parse_semantic_version("2.0.0"));
    // text() drops the "v" but keeps the pre-release and build parts.
    EXPECT_EQ(parse_semantic_version("v2.1.0-rc.1+b5")->text(), "2.1.0-rc.1+b5");
}

TEST(SemanticVersion, RefusesWhatIsNoVersion) {
    // Refused: too few or too many parts, leading zeros in numeric parts (02, -01), an empty
    // pre-release or build part, an empty identifier (a..b), surrounding spaces, and a number
    // beyond the 64-bit unsigned range, which must not wrap.
    for (const char* text :
         {"", "2", "2.0", "2.0.0.0", "02.0.0", "2.0.x", "2.0.0-", "2.0.0-01", "2.0.0+",
          "2.0.0-a..b", " 2.0.0", "2.0.0 ", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
    }
}

TEST(Endpoint, FillsTargetArchitectureAndVersion) {
    // The expected text assumes a Linux x86_64 build, since target and architecture come from the
    // build rather than from the arguments.
    EXPECT_EQ(
        desktop::fill_endpoint(
            "http://127.0.0.1:8747/shop/admin/{{target}}/{{arch}}/{{current_version}}", "2.0.0"),
        "http://127.0.0.1:8747/shop/admin/linux/x86_64/2.0.0");
}

TEST(UpdateAnswer, ReadsEitherFormAndOffersOnlyNewerVersions) {
    const std::string platforms =
        R"({"version":"2.1.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
        "platforms":{"windows-x86_64":{"url":"w","signature":"ws"},
                     "linux-x86_64":{"url":"http://x/p","signature":"sig"}}})";
    // The platforms form picks the linux-x86_64 entry and ignores the windows one.
    auto update = desktop::read_update_answer(platforms, "2.0.0");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "2.1.0");
    EXPECT_EQ(update->url, "http://x/p");
    EXPECT_EQ(update->signature, "sig");
    EXPECT_EQ(update->notes, "n");

    // The direct form keeps url and signature at the top level, and its "v2.0.1" is reported as
    // "2.0.1".
    auto direct =
        desktop::read_update_answer(R"({"version":"v2.0.1","url":"u","signature":"s"})", "2.0.0");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->version, "2.0.1");
    EXPECT_EQ(direct->url, "u");

    // A version that is equal, older, a pre-release of the running one, or the running one with
    // build metadata gives an empty result, not an error.
    for (const char* not_newer : {"2.0.0", "1.9.9", "2.0.0-rc.1", "2.0.0+later"}) {
        const std::string answer =
            std::string(R"({"version":")") + not_newer + R"(","url":"u","signature":"s"})";
        EXPECT_FALSE(desktop::read_update_answer(answer, "2.0.0")) << not_newer;
    }
}

TEST(UpdateAnswer, RefusesUnreadableAnswers) {
    // Each of these throws UpdateError. The cases are empty or non-JSON text, a JSON array, a
    // missing, numeric or non-semantic version, a missing signature, platforms without a
    // linux-x86_64 entry, an entry without a signature, and platforms that is not an object.
    for (const char* answer : {
             "",
             "not json",
             "[]",
             R"({"url":"u","signature":"s"})",
             R"({"version":2,"url":"u","signature":"s"})",
             R"({"version":"two","url":"u","signature":"s"})",
             R"({"version":"2.1.0","url":"u"})",
             R"({"version":"2.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
             R"({"version":"2.1.0","platforms":{"linux-x86_64":{"url":"u"}}})",
             R"({"version":"2.1.0","platforms":[]})",
         }) {
        EXPECT_THROW(desktop::read_update_answer(answer, "2.0.0"), UpdateError) << answer;
    }
}

TEST(UpdateAddress, HttpsAnywherePlainHttpOnlyOnThisMachine) {
    for (const char* allowed :
         {"https://updates.example.com/shop/admin/linux/x86_64/update.json", "https://10.0.0.1/",
          "http://127.0.0.1:8747/shop", "http://127.1:8747/", "http://127.255.0.3/",
          "HTTP://127.0.0.1/", "http://localhost:8747/", "http://[::1]:8747/",
          "http://[0:0:0:0:0:0:0:1]/"}) {
        EXPECT_TRUE(desktop::http::is_allowed_address(allowed)) << allowed;
    }
    // Refused: a host that only begins like a loopback name, another IPv6 address, other schemes,
    // https without a host, a missing scheme and the empty string.
    for (const char* refused :
         {"http://updates.example.com/shop", "http://10.0.0.1/", "http://127.0.0.1.example.com/",
          "http://localhost.example.com/", "http://[::2]/", "ftp://127.0.0.1/",
          "file:///tmp/package", "https://", "127.0.0.1:8747/shop", ""}) {
        EXPECT_FALSE(desktop::http::is_allowed_address(refused)) << refused;
    }
}

// Members initialise in declaration order: the folder first, then both keys inside it, then
// packaged, read from the release key as the updater reads a shipped key.
class Minisign : public ::testing::Test {
   protected:
    TempDir folder;
    SigningKey key{folder.path(), "release"};
    SigningKey other_key{folder.path(), "other"};
    desktop::MinisignKey packaged = desktop::MinisignKey::from_packaged(key.packaged());

    // Each call overwrites the same package.bin, so every signing signs whatever content was
    // written last.
    std::filesystem::path package(std::string_view content) {
        auto path = folder.path() / "package.bin";
        write_file(path, content);
        return path;
    }
    static std::vector<unsigned char> bytes(std::string_view text) {
        return {text.begin(), text.end()};
    }
};

// The third argument true asks for a legacy, not prehashed, signature. verify_minisign returns the
// trusted comment it checked.
TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheKeyWithTheirTrustedComment) {
    const auto data = bytes("installer bytes\n");
    EXPECT_EQ(
        desktop::verify_minisign(packaged, data, key.sign(package("installer bytes\n"), "v2.1.0")),
        "v2.1.0");
    EXPECT_EQ(desktop::verify_minisign(packaged, data,
                                       key.sign(package("installer bytes\n"), "QYN 2.1.0 x", true)),
              "QYN 2.1.0 x");
}

TEST_F(Minisign, RefusesEverythingElse) {
    const auto data = bytes("installer bytes\n");
    const std::string good = key.sign(package("installer bytes\n"), "v2.1.0");
    const std::string legacy = key.sign(package("installer bytes\n"), "v2.1.0", true);
    // The signature file is rewritten by each signing, so it holds the legacy one made on the line
    // above.
    const std::string signature_file = read_file(folder.path() / "package.bin.minisig");

    auto with_line = [](std::string file, std::size_t index, const std::string& replacement) {
        std::vector<std::string> lines;
        std::istringstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        lines.at(index) = replacement;
        std::string out;
        for (auto& line : lines) out += line + "\n";
        return base64(out);
    };
    const std::string legacy_file = signature_file;  // the last signing was the legacy one
    // Appending "x" to this line changes the trusted comment without changing the global signature
    // that covers it.
    std::string trusted = legacy_file.substr(legacy_file.find("trusted comment: "));
    trusted = trusted.substr(0, trusted.find('\n'));

    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        std::string signature;
    };
    // The unknown-algorithm line keeps the size of a real signature line, two algorithm bytes,
    // eight key id bytes and sixty-four signature bytes, so only the algorithm is wrong.
    const Case cases[] = {
        {"other data (prehashed)", bytes("installer bytes!\n"), good},
        {"other data (legacy)", bytes("installer bytes!\n"), legacy},
        {"truncated data", bytes("installer"), good},
        {"another key", data, other_key.sign(package("installer bytes\n"), "v2.1.0")},
        {"tampered trusted comment", data, with_line(legacy_file, 2, trusted + "x")},
        {"no trusted comment", data, with_line(legacy_file, 2, "untrusted comment: x")},
        {"unknown algorithm", data,
         with_line(legacy_file, 1, base64("Xx" + std::string(8 + 64, 'a')))},
        {"not base64", data, "%%%"},
        {"empty", data, ""},
        {"too few lines", data, base64("untrusted comment: x\n")},
    };
    // Every case must throw UpdateError; returning, or throwing any other type, fails it.
    for (const auto& c : cases) {
        EXPECT_THROW(desktop::verify_minisign(packaged, c.data, c.signature), UpdateError)
            << c.what;
    }
}

TEST_F(Minisign, RefusesKeysThatAreNoMinisignKeys) {
    // Empty text, text that is not base64, and a key file whose key line is far too short to hold
    // a key.
    for (const std::string& key_text :
         {std::string(""), std::string("%%%"), base64("untrusted comment: x\nRWQ=\n")}) {
        EXPECT_THROW(desktop::MinisignKey::from_packaged(key_text), UpdateError) << key_text;
    }
}

TEST(SignedVersion, ReadsTheVersionOfTheReleasesComment) {
    // Only a comment starting exactly "QYN ", followed by one space and a full three-part version,
    // vouches for a version. The "v" is dropped and build metadata kept. minisign's default
    // timestamp comment vouches for none.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"QYN 2.1.0 linux-x86_64 qyn_2.1.0_linux-x86_64.run", "2.1.0"},
        {"QYN v2.1.0-rc.1+b5 linux-x86_64 x.run", "2.1.0-rc.1+b5"},
        {"QYN 2.1.0", "2.1.0"},
        // minisign's own comment, and near misses: no version that a release vouches for.
        {"timestamp:1767225600\tfile:qyn_2.1.0_linux-x86_64.run\thashed", std::nullopt},
        {"qyn 2.1.0 linux-x86_64 x.run", std::nullopt},
        {"QYN  2.1.0 linux-x86_64 x.run", std::nullopt},
        {"QYN 2.1 linux-x86_64 x.run", std::nullopt},
        {"QYN", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [comment, version] : cases) {
        EXPECT_EQ(desktop::signed_version(comment), version) << comment;
    }
}

// The packaged key must parse: a broken default would refuse every update in the field.
TEST(PackagedKey, TheShippedKeyIsAMinisignKey) {
    // The key file is found two folders above the path the build defines as QYN_PROGRESS_PAGE.
    const std::string packaged =
        read_file(std::filesystem::path(QYN_PROGRESS_PAGE).parent_path().parent_path() /
                  "packaging/update-public-key.txt");
    EXPECT_NO_THROW(desktop::MinisignKey::from_packaged(packaged));
}

// Adds a live update server in the fixture's folder, constructed after the keys, so the folder
// already exists.
class UpdaterAgainstServer : public Minisign {
   protected:
    UpdateServer server{folder.path()};
    const std::string endpoint_path = "/shop/admin/linux/x86_64/2.0.0";
    // How a release signs version 2.1.0's package.
    static constexpr const char* release_comment =
        "QYN 2.1.0 linux-x86_64 qyn_2.1.0_linux-x86_64.run";
    // The installer script writes its arguments here; its content is the only sign that an
    // installer ran.
    std::filesystem::path ran_marker = folder.path() / "installer-ran";
    // Path of the installed executable the updater is told to replace.
    std::filesystem::path installed = testing_support::installed_folder(folder.path());
    // Records the hooks in the order they run, so tests can check both order and absence.
    std::vector<std::string> events;

    // The installers that ran stay where the updater put them: keep them in the test's folder.
    testing_support::ScopedEnvironment temporary{folder.path(), {"TMPDIR"}};

    // Current version 2.0.0 makes 2.1.0 newer. The exit hooks only record an event, so the test
    // process keeps running after an install.
    desktop::UpdaterSettings settings() {
        desktop::UpdaterSettings settings;
        settings.endpoint = server.base() + "/shop/admin/{{target}}/{{arch}}/{{current_version}}";
        settings.public_key = key.packaged();
        settings.current_version = "2.0.0";
        settings.before_exit = [this] { events.push_back("before exit"); };
        settings.exit_application = [this] { events.push_back("exit"); };
        settings.installed_executable = installed;
        return settings;
    }

    // An installer that leaves a marker with its arguments, so the test sees that it ran.
    std::string installer_script() const {
        // "$*" joins the arguments with spaces, and echo adds the newline the expected marker text
        // ends with.
        return "#!/bin/sh\necho \"$*\" > '" + ran_marker.string() + "'\n";
    }

    // Offers version 2.1.0 from the server's /package route, with the two fields between version
    // and address left empty.
    Update offered(const std::string& signature) const {
        return {"2.1.0", "", "", server.url("/package"), signature};
    }

    // Polls every 20 ms until the deadline. It waits for content as well as existence, because the
    // file exists empty before echo writes to it. A short deadline such as 300 ms serves to show
    // that nothing ran.
    bool installer_ran_within(std::chrono::milliseconds deadline) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(ran_marker) && !read_file(ran_marker).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(UpdaterAgainstServer, ChecksTheFilledEndpoint) {
    const auto updater = desktop::make_updater(settings());
    // 204 means no update, not an error.
    server.set_route(endpoint_path, {{"status", 204}});
    EXPECT_FALSE(updater->check());

    server.set_route(endpoint_path, {{"body", R"({"version":"2.1.0","url":"u","signature":"s"})"}});
    auto update = updater->check();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "2.1.0");
    // The server records each request path in order, so both checks hit exactly the filled
    // endpoint.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{endpoint_path, endpoint_path}));

    // A server error throws even with a JSON body, and so does a body that is not JSON.
    server.set_route(endpoint_path, {{"status", 500}, {"body", "{}"}});
    EXPECT_THROW(updater->check(), UpdateError);
    server.set_route(endpoint_path, {{"body", "<html>"}});
    EXPECT_THROW(updater->check(), UpdateError);
}

TEST_F(UpdaterAgainstServer, SetupFailsOnAnUnreadableKey) {
    auto broken = settings();
    // A key that is no minisign key fails at setup, before any check or download.
    broken.public_key = "bm90IGEga2V5";
    EXPECT_THROW(desktop::make_updater(broken), UpdateError);
}

TEST_F(UpdaterAgainstServer, InstallsOnlyAfterVerifyingThenRunsHookInstallerAndExit) {
    const auto package_path = package(installer_script());
    const std::string signature = key.sign(package_path, release_comment);
    server.set_route("/package", {{"file", package_path.string()}});

    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    const auto updater = desktop::make_updater(settings());
    // The progress callback gets each chunk's length and the announced total, if any.
    updater->download_and_install(
        offered(signature),
        [&](std::uint64_t length, std::optional<std::uint64_t> total) {
            received += length;
            totals.push_back(total);
        },
        [&] { events.push_back("downloaded"); });

    EXPECT_EQ(received, std::filesystem::file_size(package_path));
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.back(), std::filesystem::file_size(package_path));
    // The downloaded callback runs before the exit hooks, and both run before download_and_install
    // returns.
    EXPECT_EQ(events, (std::vector<std::string>{"downloaded", "before exit", "exit"}));
    // The installer may still be starting when download_and_install returns, hence the poll.
    ASSERT_TRUE(installer_ran_within(std::chrono::seconds(10)));
    // It is told what to replace and reopen, and whom to wait for.
    EXPECT_EQ(read_file(ran_marker),
              "--update " + installed.string() + " --wait " + std::to_string(::getpid()) + "\n");
}

TEST_F(UpdaterAgainstServer, ReportsNoTotalWhenNoneWasAnnounced) {
    const auto package_path = package(installer_script());
    const std::string signature = key.sign(package_path, release_comment);
    // no_length makes the server announce no size, so every reported total must be empty. An empty
    // callback for the downloaded step is accepted.
    server.set_route("/package", {{"file", package_path.string()}, {"no_length", true}});
    std::vector<std::optional<std::uint64_t>> totals;
    desktop::make_updater(settings())
        ->download_and_install(
            offered(signature),
            [&](std::uint64_t, std::optional<std::uint64_t> total) { totals.push_back(total); },
            {});
    ASSERT_FALSE(totals.empty());
    for (const auto& total : totals) EXPECT_FALSE(total);
    EXPECT_TRUE(installer_ran_within(std::chrono::seconds(10)));
}

TEST_F(UpdaterAgainstServer, RunsNothingOfAPackageThatFails) {
    const auto package_path = package(installer_script());
    const std::string signature = key.sign(package_path, release_comment);
    const auto tampered_path = folder.path() / "tampered.bin";
    write_file(tampered_path, installer_script() + "echo tampered\n");
    // A second package signed by the other key, to check that a valid signature from the wrong key
    // is refused.
    const std::string foreign = other_key.sign(tampered_path, release_comment);

    // Signed packages that verify but cannot be started as a program.
    auto signed_file = [&](const std::string& name, std::string_view content) {
        const auto path = folder.path() / name;
        write_file(path, content);
        return std::pair{nlohmann::json{{"file", path.string()}}, key.sign(path, release_comment)};
    };
    const auto [empty_route, empty_signature] = signed_file("empty.bin", "");
    const auto [text_route, text_signature] = signed_file("text.bin", "echo no interpreter line\n");
    const auto [lost_route, lost_signature] =
        signed_file("lost.bin", "#!/nonexistent/sh\necho never\n");

    struct Case {
        const char* what;
        nlohmann::json route;
        std::string signature;
    };
    const Case cases[] = {
        {"tampered package", {{"file", tampered_path.string()}}, signature},
        {"another key", {{"file", tampered_path.string()}}, foreign},
        {"truncated download", {{"file", package_path.string()}, {"truncate_to", 10}}, signature},
        {"server error", {{"file", package_path.string()}, {"status", 500}}, signature},
        {"no package", {{"status", 404}}, signature},
        {"empty package", empty_route, empty_signature},
        {"not a program", text_route, text_signature},
        {"interpreter missing", lost_route, lost_signature},
    };
    // A fresh updater for each case. "downloaded" may be recorded, but "before exit" must not be,
    // so every failure comes before the exit hooks.
    for (const auto& c : cases) {
        events.clear();
        server.set_route("/package", c.route);
        const auto updater = desktop::make_updater(settings());
        EXPECT_THROW(updater->download_and_install(offered(c.signature), {}, {}), UpdateError)
            << c.what;
        EXPECT_TRUE(std::find(events.begin(), events.end(), "before exit") == events.end())
            << c.what;
    }
    // The marker is shared by all cases, so one check covers every case.
    EXPECT_FALSE(installer_ran_within(std::chrono::milliseconds(300)));
}

// An old release, genuinely signed, must not come back as a new one: only the version the
// signature vouches for is installed, when it is the offered one and newer than the running one.
TEST_F(UpdaterAgainstServer, InstallsOnlyTheNewerVersionItsSignatureVouchesFor) {
    const auto package_path = package(installer_script());
    server.set_route("/package", {{"file", package_path.string()}});
    struct Case {
        const char* what;
        std::string comment;
        std::string offered;
    };
    const Case cases[] = {
        {"an old release offered as newer", "QYN 1.9.0 linux-x86_64 qyn_1.9.0_linux-x86_64.run",
         "9.9.9"},
        {"another newer release than offered", "QYN 2.2.0 linux-x86_64 qyn_2.2.0_linux-x86_64.run",
         "2.1.0"},
        {"the running version", "QYN 2.0.0 linux-x86_64 qyn_2.0.0_linux-x86_64.run", "2.0.0"},
        {"no signed version", "timestamp:1767225600\tfile:package.bin\thashed", "2.1.0"},
    };
    // Each case re-signs the same package with its own comment. A refusal must record no event at
    // all, not even "downloaded".
    for (const auto& c : cases) {
        events.clear();
        Update update = offered(key.sign(package_path, c.comment));
        update.version = c.offered;
        EXPECT_THROW(desktop::make_updater(settings())->download_and_install(update, {}, {}),
                     UpdateError)
            << c.what;
        EXPECT_TRUE(events.empty()) << c.what;
    }
    EXPECT_FALSE(installer_ran_within(std::chrono::milliseconds(300)));
}

// Whoever sits between the shop and an https update site could otherwise send the check or
// the download on to a plain http address of their own.
TEST_F(UpdaterAgainstServer, FollowsNoRedirectToPlainHttp) {
    const auto package_path = package(installer_script());
    server.set_route(endpoint_path,
                     {{"status", 302}, {"headers", {{"Location", server.url("/answer")}}}});
    server.set_route("/answer", {{"body", R"({"version":"2.1.0","url":"u","signature":"s"})"}});
    server.set_route("/package",
                     {{"status", 302}, {"headers", {{"Location", server.url("/elsewhere")}}}});
    server.set_route("/elsewhere", {{"file", package_path.string()}});

    const auto updater = desktop::make_updater(settings());
    EXPECT_THROW(updater->check(), UpdateError);
    EXPECT_THROW(
        updater->download_and_install(offered(key.sign(package_path, release_comment)), {}, {}),
        UpdateError);
    EXPECT_TRUE(events.empty());
    // Neither /answer nor /elsewhere was ever requested.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{endpoint_path, "/package"}));
    EXPECT_FALSE(installer_ran_within(std::chrono::milliseconds(300)));
}

TEST_F(UpdaterAgainstServer, RefusesAnInstalledFolderItCannotReplaceBeforeDownloading) {
    const auto package_path = package(installer_script());
    server.set_route("/package", {{"file", package_path.string()}});
    const std::string signature = key.sign(package_path, release_comment);

    // An installed folder as the .deb leaves it: kept by the system's package manager.
    const auto managed = folder.path() / "managed" / "qyn";
    std::filesystem::create_directories(managed);
    write_file(managed / "qyn-admin", "#!/bin/sh\n");
    write_file(managed / desktop::package_manager_marker, "");
    // One this user may not write into.
    const auto locked = folder.path() / "locked" / "qyn";
    std::filesystem::create_directories(locked);
    write_file(locked / "qyn-admin", "#!/bin/sh\n");
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // root passes permission bits, so the unwritable case is only added when access() reports the
    // folder as not writable.
    const bool locked_is_writable = ::access(locked.c_str(), W_OK) == 0;  // as root

    struct Case {
        const char* what;
        std::filesystem::path executable;
    };
    std::vector<Case> cases = {
        {"kept by the package manager", managed / "qyn-admin"},
        {"no such executable", folder.path() / "nowhere" / "qyn-admin"},
    };
    if (!locked_is_writable) cases.push_back({"not writable", locked / "qyn-admin"});
    for (const auto& c : cases) {
        events.clear();
        auto refused = settings();
        refused.installed_executable = c.executable;
        EXPECT_THROW(
            desktop::make_updater(refused)->download_and_install(offered(signature), {}, {}),
            UpdateError)
            << c.what;
        EXPECT_TRUE(events.empty()) << c.what;
    }
    // Restores write permission so the temporary folder can be removed.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    const auto requests = server.requests();
    // Every refusal happens before the package is requested.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/package"), 0);
    EXPECT_FALSE(installer_ran_within(std::chrono::milliseconds(300)));
}

TEST_F(UpdaterAgainstServer, GivesUpOnAServerThatStallsOrTrickles) {
    const auto package_path = package(installer_script() + "# " + std::string(1 << 20, 'x'));
    const std::string signature = key.sign(package_path, release_comment);
    // Small limits stand for the real ones: the same rules, in seconds instead of minutes.
    desktop::DownloadLimits stall_rule;
    stall_rule.slowest_bytes_per_second = 1024;
    stall_rule.slow_for = std::chrono::seconds(2);
    stall_rule.average_bytes_per_second = 0;  // this rule alone
    // A stall rule that hardly applies (1 byte a second for 600 seconds) beside an average of 1
    // MiB a second with 1 second of allowance. The steady trickle of 8192 bytes every 50 ms, about
    // 160 KiB a second, is far below it.
    desktop::DownloadLimits whole_rule;
    whole_rule.slowest_bytes_per_second = 1;
    whole_rule.slow_for = std::chrono::seconds(600);
    whole_rule.allowance = std::chrono::seconds(1);
    whole_rule.average_bytes_per_second = 1 << 20;

    struct Case {
        const char* what;
        nlohmann::json route;
        desktop::DownloadLimits limits;
    };
    // 16 bytes every 100 ms is 160 bytes a second, below the 1024 the stall rule needs.
    const nlohmann::json few_bytes = {{"bytes", 16}, {"every_ms", 100}};
    const nlohmann::json steady = {{"bytes", 8192}, {"every_ms", 50}};  // 1 MiB in about 6 s
    const Case cases[] = {
        {"a few bytes a second",
         {{"file", package_path.string()}, {"trickle", few_bytes}},
         stall_rule},
        {"nothing after the headers",
         {{"file", package_path.string()}, {"trickle", {{"bytes", 0}, {"every_ms", 100}}}},
         stall_rule},
        {"steady but too slow for its announced size",
         {{"file", package_path.string()}, {"trickle", steady}},
         whole_rule},
        {"steady but too slow, no size announced",
         {{"file", package_path.string()}, {"trickle", steady}, {"no_length", true}},
         whole_rule},
    };
    for (const auto& c : cases) {
        events.clear();
        // Each case has its own server in its own folder, so destroying it affects that case
        // alone.
        TempDir trickling_folder;
        auto trickling = std::make_unique<UpdateServer>(trickling_folder.path());
        trickling->set_route("/package", c.route);
        auto limited = settings();
        limited.download_limits = c.limits;
        Update update = offered(signature);
        update.url = trickling->url("/package");

        // Runs the download on another thread so it can be bounded at 60 seconds. The captures are
        // by reference and stay valid, because get() is called before they go out of scope.
        auto download = std::async(std::launch::async, [&] {
            try {
                desktop::make_updater(limited)->download_and_install(update, {}, {});
                return std::string("installed");
            } catch (const UpdateError& error) {
                return std::string(error.what());
            }
        });
        // Minutes would mean no bound at all; the server's end then ends the download.
        if (download.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the download was not given up";
            trickling.reset();
        }
        const std::string outcome = download.get();
        EXPECT_NE(outcome, "installed") << c.what;
        EXPECT_TRUE(events.empty()) << c.what << ": " << outcome;
    }
    EXPECT_FALSE(installer_ran_within(std::chrono::milliseconds(300)));
}

// What an update cut short left beside the installed folder, as the shell's next start finds
// it: only the installer's own work folders go, and none while an installer works.
TEST(InterruptedUpdate, OnlyTheInstallersMarkedWorkFoldersAreRemovedAndNoneWhileOneWorks) {
    TempDir folder;
    const auto executable = testing_support::installed_folder(folder.path());
    const auto installed = executable.parent_path();
    const auto beside = installed.parent_path();
    const std::string mark = "QYN installer work folder\n";
    // Creates a folder beside the installed one, with the mark file and a copy of the application
    // only as asked.
    auto make = [&](const std::string& name, std::optional<std::string> mark_text,
                    bool with_content) {
        std::filesystem::create_directories(beside / name);
        if (mark_text) write_file(beside / name / ".qyn-installer-work", *mark_text);
        if (with_content) write_file(beside / name / "app" / "node", "a copy of the application");
        return beside / name;
    };
    const std::vector<std::filesystem::path> removed = {
        make(".qyn.update.a1B2c3", mark, true), make(".qyn.install.Zz9yX8", mark, true),
        make(".qyn.update.emptyA", std::nullopt, false),  // stopped before its mark
        make(".qyn.update.markOn", mark, false),          // stopped while removing it
    };
    const std::vector<std::filesystem::path> kept = {
        make(".qyn.update.mine01", std::nullopt, true),
        make(".qyn.update.other1", "something else\n", true),
        make(".qyn.update.toolong", mark, true),
        make(".other.update.abcdef", mark, true),
        make("qyn.update.abcdef", mark, true),
        make("notes", mark, true),
        beside / "qyn",
    };
    // A link with a work folder's name: what it points to is no work folder of this folder.
    const auto elsewhere = make("elsewhere", mark, true);
    std::filesystem::create_directory_symlink(elsewhere, beside / ".qyn.update.link01");

    // An installer working on the folder holds the lock on its log.
    write_file(installed.string() + "-installer.log", "");
    {
        // A read-only descriptor is enough for flock, which does not depend on the open mode.
        UniqueFd lock(
            ::open((installed.string() + "-installer.log").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        // With the lock held, not even the folders that are otherwise removed may go.
        desktop::remove_interrupted_updates(executable);
        for (const auto& path : removed) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }

    // The block's end closed the descriptor and with it the lock, so now the marked folders go.
    desktop::remove_interrupted_updates(executable);
    for (const auto& path : removed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::is_symlink(beside / ".qyn.update.link01"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "app" / "node"));
    EXPECT_TRUE(std::filesystem::exists(executable));
}

TEST_F(UpdaterAgainstServer, NoServerIsAFailedCheck) {
    auto unreachable = settings();
    TempDir other;
    {
        // A port that was just in use: nothing listens there any more.
        UpdateServer gone{other.path()};
        // The server is destroyed at the block's end, so the address points at a port that no
        // longer listens.
        unreachable.endpoint = gone.base() + "/x";
    }
    EXPECT_THROW(desktop::make_updater(unreachable)->check(), UpdateError);
}

}  // namespace
}  // namespace qyn
