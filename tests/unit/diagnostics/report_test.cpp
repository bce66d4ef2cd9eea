// The diagnostics report as support receives it: the whole text, the file's name and place,
// and every way saving it can fail.
#include <gtest/gtest.h>

#include <regex>

#include "case_names.hpp"
#include "qyn/base/utc_time.hpp"
#include "qyn/config/shell_config.hpp"
#include "qyn/diagnostics/report.hpp"
#include "user_folders.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// 14:15:02 UTC on 1 March 2025.
constexpr std::int64_t march_first = 1740838502;

// Each test starts from the base user-folder fixture, which supplies home_, data_home_,
// config_home_ and environment_, plus an empty Desktop folder under home_ and the path where the
// admin's server output log is expected.
class DiagnosticsTest : public testing_support::UserFoldersTest {
   protected:
    void SetUp() override {
        // The base SetUp must run first, because home_ and data_home_ are read on the next lines.
        UserFoldersTest::SetUp();
        desktop_ = home_ / "Desktop";
        fs::create_directories(desktop_);
        // Only the path is computed and the file is not created, so admin reports name this path
        // even when no log exists; tests that need log contents write the file themselves.
        log_ = data_home_ / identifier / "logs" / "server-output.log";
    }

    // Only the admin request gets a supervisor status, set to running, while the client and tv
    // reports in these tests print "not supervised".
    DiagnosticsRequest request(Role role) const {
        DiagnosticsRequest made{role, std::nullopt, "2.0.0", std::string(identifier)};
        if (role == Role::admin) made.supervisor = SupervisorStatus::running;
        return made;
    }

    void save_server_url(std::optional<std::string> url) {
        // ASSERT_TRUE in a void helper ends only this helper when it fails, and the calling test
        // goes on.
        ASSERT_TRUE(save_shell_config(identifier, ShellConfig{url, std::nullopt}));
    }

    // Saves at a fixed moment and returns the report's text.
    std::string saved_text(Role role) {
        // The fixed moment makes both the stamp in the file name and the Generated at line
        // predictable: march_first gives 20250301-141502.
        auto saved = save_diagnostics_at(request(role), march_first);
        // The error text is read only when there is an error, and an empty string is streamed
        // otherwise.
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        // Returning early keeps value() from being called on a failed result, so the test fails on
        // an expectation instead of crashing.
        if (!saved) return {};
        // On the desktop the folder is reported as the plain name "Desktop", while the home
        // fallback below reports the full path string.
        const SavedDiagnostics expected{
            "Desktop", "qyn-diagnostics-" + std::string(to_text(role)) + "-20250301-141502.txt"};
        EXPECT_EQ(saved.value(), expected);
        // The file is read from the expected folder and name, so a report saved anywhere else also
        // fails here.
        return read_file(desktop_ / expected.file_name);
    }

    // These are the seven lines every report starts with. Client and tv reports consist of exactly
    // these lines, and admin reports add a log section after a blank line; "System: linux x86_64"
    // ties these expectations to that platform.
    std::string header(std::string_view role, std::string_view url, std::string_view status) {
        return "QYN shell diagnostics\n"
               "Generated at: 2025-03-01 14:15:02 UTC\n"
               "Role: " +
               std::string(role) +
               "\n"
               "Shell version: 2.0.0\n"
               "System: linux x86_64\n"
               "Server URL: " +
               std::string(url) +
               "\n"
               "Supervisor: " +
               std::string(status) + "\n";
    }

    fs::path desktop_;
    fs::path log_;
};

TEST_F(DiagnosticsTest, ClientWithoutConfigurationHasSevenLines) {
    // Without a saved configuration the non-admin roles print "not set" as the URL.
    EXPECT_EQ(saved_text(Role::client), header("client", "not set", "not supervised"));
    EXPECT_EQ(saved_text(Role::tv), header("tv", "not set", "not supervised"));
}

TEST_F(DiagnosticsTest, AdminWithoutConfigurationNamesItsLocalServerAndEmptyLog) {
    // For admin with no configuration the URL falls back to the local address on port 4200. A
    // missing log lists no archives and gives an empty tail, and that empty tail still ends with a
    // line feed.
    EXPECT_EQ(saved_text(Role::admin), header("admin", "http://127.0.0.1:4200", "running") + "\n" +
                                           "Server output log: " + log_.string() + "\n" +
                                           "Archives:\n"
                                           "  none\n"
                                           "\n"
                                           "Last 65536 bytes of server output:\n"
                                           "\n");
}

TEST_F(DiagnosticsTest, SavedAddressIsShownAsSavedEvenWhenEmpty) {
    save_server_url("http://192.168.1.50:4200");
    EXPECT_TRUE(saved_text(Role::admin)
                    .starts_with(header("admin", "http://192.168.1.50:4200", "running") +
                                 "\nServer output log: "));
    EXPECT_EQ(saved_text(Role::client),
              header("client", "http://192.168.1.50:4200", "not supervised"));

    // A saved empty string is printed as empty. It is not replaced by "not set" or by the admin
    // default, so an empty value and no value stay distinct.
    save_server_url("");
    EXPECT_EQ(saved_text(Role::client), header("client", "", "not supervised"));
    EXPECT_TRUE(saved_text(Role::admin).starts_with(header("admin", "", "running")));
}

TEST_F(DiagnosticsTest, LongLogIsCutAtALineAndArchivesAreListedByNumber) {
    // 70000 bytes in lines of 100: the tail begins with the first whole line after byte 4464.
    std::string log;
    for (int line = 0; line < 700; ++line) {
        std::string text = "line " + std::to_string(line) + " ";
        text.resize(99, 'x');
        log += text + "\n";
    }
    ASSERT_EQ(log.size(), 70000u);
    write_file(log_, log);
    // Archives are listed by their number, so .10 comes after .2 even though it sorts before it as
    // text; the empty .1 is listed with 0 bytes.
    write_file(fs::path(log_) += ".10", std::string(10, 'a'));
    write_file(fs::path(log_) += ".2", std::string(2000, 'b'));
    write_file(fs::path(log_) += ".1", "");
    // Not archives, or archives whose own file is missing: none of these is listed.
    for (const char* suffix : {".+3", ".-1", ".7x", ".", ".4294967296", ".old", "x.4"}) {
        // Signs, trailing letters, an empty number, a number too large and a prefix before the log
        // name must all be ignored.
        write_file(fs::path(log_) += suffix, "not an archive");
    }
    // A numbered file belonging to another log in the same folder must not be taken for an
    // archive.
    write_file(log_.parent_path() / "other.log.5", "another log");

    const std::string tail = log.substr(4500);  // line 45 starts at byte 4500
    // The tail already ends with its own line feed, so nothing is added after it, unlike the short
    // log below.
    EXPECT_EQ(saved_text(Role::admin), header("admin", "http://127.0.0.1:4200", "running") + "\n" +
                                           "Server output log: " + log_.string() + "\n" +
                                           "Archives:\n"
                                           "  server-output.log.1 (0 bytes)\n"
                                           "  server-output.log.2 (2000 bytes)\n"
                                           "  server-output.log.10 (10 bytes)\n"
                                           "\n"
                                           "Last 65536 bytes of server output:\n" +
                                           tail);
}

TEST_F(DiagnosticsTest, ShortLogIsWholeAndGetsItsMissingLineFeed) {
    // The last line lacks a line feed, and the report adds one so the file still ends with a line
    // feed.
    write_file(log_, "--- spawn ---\nlisten ok");
    EXPECT_TRUE(saved_text(Role::admin)
                    .ends_with("Last 65536 bytes of server output:\n--- spawn ---\nlisten ok\n"));
}

TEST(OutputArchives, AnArchiveNamedTwiceIsListedOnce) {
    // This test has no fixture, so it uses its own folder under the system temp path, named by
    // process id so that concurrent runs do not share it.
    const fs::path folder =
        fs::temp_directory_path() / ("qyn-archives-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path log = folder / "server-output.log";
    // ".3", ".+3" and ".003" all read as number 3. An archive is listed under its plain name only
    // when the file with that plain name exists, so the three spellings give one entry.
    for (const char* suffix : {".3", ".+3", ".003", ".+7"}) {
        write_file(fs::path(log) += suffix, "12345");
    }
    const auto archives = list_output_archives(log);
    ASSERT_EQ(archives.size(), 1u);  // ".+7" names archive 7, whose own file does not exist
    EXPECT_EQ(archives[0].file_name, "server-output.log.3");
    EXPECT_EQ(archives[0].size, 5u);
    // A log whose folder does not exist gives an empty list rather than an error.
    EXPECT_TRUE(list_output_archives(folder / "missing" / "server-output.log").empty());
    // Cleanup is done by hand here, so a failed ASSERT above leaves the folder behind.
    fs::remove_all(folder);
}

TEST_F(DiagnosticsTest, UnknownDesktopFolderIsRefused) {
    // A relative HOME is unusable, and without XDG variables no per-user folder is known.
    environment_.unset("XDG_DATA_HOME");
    environment_.unset("XDG_CONFIG_HOME");
    environment_.set("HOME", "relative/home");
    auto saved = save_diagnostics_at(request(Role::admin), march_first);
    ASSERT_FALSE(saved);
    // This failure is the plain text "unknown path", unlike the OS-style message when writing
    // fails.
    EXPECT_EQ(saved.error(), "unknown path");
}

// Each case is one way the desktop folder can be absent; name labels the case in test output.
struct NoDesktopCase {
    std::string name;
    /// The user-dirs file, if the desktop has one.
    std::optional<std::string> user_dirs;

    // gtest prints just the case name for a failing parameter instead of dumping the struct's
    // bytes.
    friend void PrintTo(const NoDesktopCase& c, std::ostream* out) { *out << c.name; }
};

class WithoutDesktopFolder : public DiagnosticsTest,
                             public ::testing::WithParamInterface<NoDesktopCase> {};

TEST_P(WithoutDesktopFolder, TheReportGoesIntoTheHomeFolderAndSaysSo) {
    // remove only deletes an empty directory, and SetUp left this one empty.
    fs::remove(desktop_);
    // A user-dirs file that names a desktop folder which does not exist must give the same result
    // as having no such file.
    if (GetParam().user_dirs) write_file(config_home_ / "user-dirs.dirs", *GetParam().user_dirs);
    auto saved = save_diagnostics_at(request(Role::client), march_first);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved.value(),
              (SavedDiagnostics{home_.string(), "qyn-diagnostics-client-20250301-141502.txt"}));
    EXPECT_EQ(read_file(home_ / saved.value().file_name),
              header("client", "not set", "not supervised"));
    EXPECT_FALSE(fs::exists(desktop_)) << "the desktop folder is never created";
}

// The last argument makes each instantiation's test name end in the case name, for example
// Table/WithoutDesktopFolder.TheReportGoesIntoTheHomeFolderAndSaysSo/account_made_by_useradd.
INSTANTIATE_TEST_SUITE_P(Table, WithoutDesktopFolder,
                         ::testing::Values(NoDesktopCase{"account_made_by_useradd", std::nullopt},
                                           NoDesktopCase{
                                               "user_dirs_name_a_missing_folder",
                                               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DiagnosticsTest, WithoutDesktopAndHomeFolderTheWritingFailureIsReported) {
    // With home_ gone, neither the desktop nor the home fallback exists, so writing the file
    // fails.
    fs::remove_all(home_);
    auto saved = save_diagnostics_at(request(Role::client), march_first);
    ASSERT_FALSE(saved);
    // The OS message is followed by its errno in parentheses; errno 2 is ENOENT.
    EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
    // Saving creates no folders on the way, not even home_.
    EXPECT_FALSE(fs::exists(home_));
}

TEST_F(DiagnosticsTest, ClockBeforeTheEpochIsRefused) {
    // -1 is one second before 1970-01-01 00:00:00 UTC; only a phrase of the error is required.
    auto saved = save_diagnostics_at(request(Role::client), -1);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("earlier than the Unix epoch"), std::string::npos);
    // Nothing is written to the desktop when the moment is refused.
    EXPECT_TRUE(fs::is_empty(desktop_));
}

TEST_F(DiagnosticsTest, SameRoleAndSecondOverwritesTheEarlierReport) {
    // Two saves for the same role at the same second share one file name, so the second replaces
    // the first.
    saved_text(Role::client);
    save_server_url("http://10.0.0.2:4200");
    EXPECT_EQ(saved_text(Role::client), header("client", "http://10.0.0.2:4200", "not supervised"));
    // Exactly one entry proves the second save did not create another file.
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop_), fs::directory_iterator()), 1);
}

TEST_F(DiagnosticsTest, FileNameStampAndGeneratedLineDescribeTheSameSecond) {
    // This uses the real clock, so the stamp is unknown in advance. The name is parsed and the
    // Generated at line rebuilt from its six groups; name and line taken a second apart would fail
    // here.
    auto saved = save_diagnostics(request(Role::tv));
    ASSERT_TRUE(saved) << saved.error();
    std::smatch name;
    ASSERT_TRUE(std::regex_match(
        saved.value().file_name, name,
        std::regex(R"(qyn-diagnostics-tv-(\d{4})(\d\d)(\d\d)-(\d\d)(\d\d)(\d\d)\.txt)")));
    const std::string expected_line = "Generated at: " + name.str(1) + "-" + name.str(2) + "-" +
                                      name.str(3) + " " + name.str(4) + ":" + name.str(5) + ":" +
                                      name.str(6) + " UTC\n";
    EXPECT_NE(read_file(desktop_ / saved.value().file_name).find(expected_line), std::string::npos);
}

// A moment in seconds since the epoch, with its expected Generated at text and its admin file
// name.
struct StampCase {
    std::int64_t seconds;
    std::string generated_at;
    std::string file_name;
};

// This is a plain parameterised test without the user-folder fixture, because only formatting is
// checked.
class CivilTime : public ::testing::TestWithParam<StampCase> {};

TEST_P(CivilTime, ProlepticGregorianInUtc) {
    EXPECT_EQ(format_utc_timestamp(GetParam().seconds), GetParam().generated_at);
    EXPECT_EQ(diagnostics_file_name(Role::admin, GetParam().seconds), GetParam().file_name);
}

// The cases cover the epoch, the fixed moment, a leap day in a year divisible by 400, the last
// second of a leap day in 2024, the day after 2100's skipped leap day, and the last second of year
// 9999.
INSTANTIATE_TEST_SUITE_P(Moments, CivilTime,
                         ::testing::Values(StampCase{0, "1970-01-01 00:00:00 UTC",
                                                     "qyn-diagnostics-admin-19700101-000000.txt"},
                                           StampCase{march_first, "2025-03-01 14:15:02 UTC",
                                                     "qyn-diagnostics-admin-20250301-141502.txt"},
                                           StampCase{951782400, "2000-02-29 00:00:00 UTC",
                                                     "qyn-diagnostics-admin-20000229-000000.txt"},
                                           StampCase{1709251199, "2024-02-29 23:59:59 UTC",
                                                     "qyn-diagnostics-admin-20240229-235959.txt"},
                                           StampCase{4107542400, "2100-03-01 00:00:00 UTC",
                                                     "qyn-diagnostics-admin-21000301-000000.txt"},
                                           StampCase{253402300799, "9999-12-31 23:59:59 UTC",
                                                     "qyn-diagnostics-admin-99991231-235959.txt"}),
                         [](const auto& info) {
                             // Test names are built from each case's index and its Generated at
                             // text.
                             return test::case_name(info.index, info.param.generated_at);
                         });

}  // namespace
}  // namespace qyn
