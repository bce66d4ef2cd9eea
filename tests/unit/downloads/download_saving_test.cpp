// Download saving with real files: the staging folder under a temporary XDG data folder, real
// moves within and across file systems, and an App that answers the save dialog.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "fake_app.hpp"
#include "files.hpp"
#include "qyn/base/utf8.hpp"
#include "qyn/downloads/download_saving.hpp"

namespace qyn {
namespace {

namespace fs = std::filesystem;
using desktop::MessageKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Every failed download or save shows this one message, and it is compared word for word.
constexpr const char* failure_text = "The file could not be saved. Contact QYN support.";

std::string repeated(std::string_view text, std::size_t times) {
    // Concatenates times copies of text; times zero gives an empty string.
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

// 255 bytes each, the longest name a Linux file system takes; shortened, they are cut inside a
// run of one-, two- and three-byte characters.
const std::string longest_names[] = {
    std::string(251, 'r') + ".pdf",
    "x" + repeated("\u00e9", 125) + ".csv",
    "a" + repeated("\u65e5", 83) + "b.txt",
};

// Unsafe or control characters each become "_", leading blanks and trailing dots and spaces are
// dropped, and invalid UTF-8 becomes U+FFFD. A name left empty or made only of dots becomes
// "download". Trimming of leading blanks stops at the first "_", as the tab case shows.
TEST(DownloadName, IsCleanedForTheStagingFolderAndTheDialog) {
    struct Case {
        std::string proposed;
        std::string cleaned;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"Q1 report?.pdf", "Q1 report_.pdf"},
        {"a:b|c?.pdf", "a_b_c_.pdf"},
        {"<x>\"y\"*z", "_x__y__z"},
        {"../../x", ".._.._x"},
        {"..\\..\\x", ".._.._x"},
        {"/etc/passwd", "_etc_passwd"},
        {"...", "download"},
        {"..", "download"},
        {"   ", "download"},
        {"", "download"},
        {"name. . ", "name"},
        {"  \t\u3000 lead.txt", "_\u3000 lead.txt"},  // the tab became "_" first, which stays
        {"\u00a0\u2003lead.txt", "lead.txt"},
        {"tab\there\nnew\x7f\xc2\x85.txt", "tab_here_new__.txt"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"\u03b1\u03bd\u03b1\u03c6\u03bf\u03c1\u03ac.pdf",
         "\u03b1\u03bd\u03b1\u03c6\u03bf\u03c1\u03ac.pdf"},
        {"\u5831\u544a\u66f8 2026.xlsx", "\u5831\u544a\u66f8 2026.xlsx"},
        {"bad\xff\xfe.txt", "bad\ufffd\ufffd.txt"},
        // A cut-off character is one replacement, as in the output log.
        {"cut\xe2\x82.txt", "cut\ufffd.txt"},
        {"trailing dots...", "trailing dots"},
    };
    for (const auto& c : cases) {
        const std::string cleaned = clean_download_name(c.proposed);
        EXPECT_EQ(cleaned, c.cleaned) << c.proposed;
        // Whatever came in, the staged name is one plain entry of the staging folder.
        const fs::path staged = fs::path("/staging") / ("0-" + cleaned);
        EXPECT_EQ(staged.parent_path(), "/staging") << c.proposed;
        // lexically_normal would fold "." or ".." parts or doubled separators, so equality shows
        // none of them are left.
        EXPECT_EQ(staged.lexically_normal(), staged) << c.proposed;
    }
}

// Plain absolute paths and file URLs with no host or with localhost (scheme in any case) give a
// local path, with percent escapes decoded as UTF-8. Other hosts, other schemes and relative paths
// give nothing.
TEST(SaveDialogAnswer, NamesALocalPathOrNothing) {
    struct Case {
        const char* answer;
        std::optional<fs::path> path;
    };
    const Case cases[] = {
        {"/home/u/report.pdf", "/home/u/report.pdf"},
        {"file:///home/u/Q1%20report.pdf", "/home/u/Q1 report.pdf"},
        {"FILE://localhost/tmp/a.pdf", "/tmp/a.pdf"},
        {"file:/tmp/a.pdf", "/tmp/a.pdf"},
        {"file:///tmp/%CE%B1.pdf", "/tmp/\u03b1.pdf"},
        {"file://server/share/a.pdf", std::nullopt},
        {"http://localhost/tmp/a.pdf", std::nullopt},
        // A "%" that starts no escape is part of the name, as a browser reads it.
        {"file:///tmp/%zz.pdf", "/tmp/%zz.pdf"},
        {"file:///tmp/%2", "/tmp/%2"},
        {"relative/a.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosen_local_path(c.answer), c.path) << c.answer;
    }
}

class DownloadSaving : public ::testing::Test {
   protected:
    TempDir folder;
    // Members initialise in declaration order, so folder must come before data_home and
    // chosen_folder, which read its path. The staging path below shows the data folder is
    // folder/XDG_DATA_HOME.
    testing_support::ScopedEnvironment data_home{folder.path(), {"XDG_DATA_HOME"}};
    testing_support::FakeApp app;
    desktop::WindowOptions window;
    fs::path chosen_folder = folder.path() / "chosen";

    void SetUp() override {
        app.context().product_name = "QYN Admin";
        app.context().identifier = "app.qyn.admin";
        fs::create_directories(chosen_folder);
        // attach_download_handler installs the callbacks that the tests call through window, as
        // the web view would.
        attach_download_handler(app, window);
    }

    fs::path staging() const {
        // This must match where the handler stages files, because tests compare returned paths
        // against it.
        return folder.path() / "XDG_DATA_HOME" / "app.qyn.admin" / "downloads-tmp";
    }

    /// Starts a download as the web view does and writes its bytes where it was sent.
    fs::path download(const std::string& url, const std::string& name, const std::string& bytes) {
        // An empty destination means the handler refused the download, and then nothing is
        // written.
        const std::string destination = window.on_download({url, name});
        if (!destination.empty()) write_file(destination, bytes);
        return destination;
    }

    std::vector<std::string> staged_files() const {
        std::vector<std::string> names;
        // The staging folder may be missing; this overload of directory_iterator then yields no
        // entries instead of throwing.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(staging(), ignored)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified, so names are sorted before comparing.
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_failure_message() const {
        // Saving runs asynchronously, so the test waits for a message before checking there is
        // exactly one.
        ASSERT_TRUE(app.wait_for([](const auto& a) { return !a.messages().empty(); }));
        ASSERT_EQ(app.messages().size(), 1u);
        EXPECT_EQ(app.messages()[0].kind, MessageKind::error);
        EXPECT_EQ(app.messages()[0].text, failure_text);
    }
};

TEST_F(DownloadSaving, SetupRemovesWhatAnEarlierRunLeftBehind) {
    // Both files and subfolders left by an earlier run must go, and they go with the staging
    // folder itself.
    fs::create_directories(staging() / "sub");
    write_file(staging() / "7-crashed.pdf", "half");
    prepare_download_saving(app);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(fs::exists(staging().parent_path()));  // only the staging folder goes
    // A second call with the folder already gone must not fail.
    prepare_download_saving(app);                      // nothing to remove: no failure
}

TEST_F(DownloadSaving, FirstTwoDownloadsAreStagedAsZeroAndOneThenSavedWhereChosen) {
    const fs::path first = download("http://127.0.0.1:4200/export?id=1", "Q1 report?.pdf", "one");
    const fs::path second = download("http://127.0.0.1:4200/export?id=2", "labels.zip", "two");
    // Staged names get a counter prefix starting at 0 ahead of the cleaned name.
    EXPECT_EQ(first, staging() / "0-Q1 report_.pdf");
    EXPECT_EQ(second, staging() / "1-labels.zip");
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"0-Q1 report_.pdf", "1-labels.zip"}));

    // The answer is queued before the finish because the dialog opens on finish and takes the
    // queued answer; with none queued it counts as a cancel.
    app.answer_save_dialog((chosen_folder / "report.pdf").string());
    window.on_download_finished("http://127.0.0.1:4200/export?id=1", first, true);
    ASSERT_TRUE(
        app.wait_for([&](const auto&) { return fs::exists(chosen_folder / "report.pdf"); }));
    // The file URL's %20 is decoded, so the file lands as "labels copy.zip".
    app.answer_save_dialog("file://" + (chosen_folder / "labels%20copy.zip").string());
    window.on_download_finished("http://127.0.0.1:4200/export?id=2", second, true);
    ASSERT_TRUE(
        app.wait_for([&](const auto&) { return fs::exists(chosen_folder / "labels copy.zip"); }));

    // The dialog proposes the cleaned name without the counter prefix.
    EXPECT_EQ(app.save_dialogs(), (std::vector<std::string>{"Q1 report_.pdf", "labels.zip"}));
    EXPECT_EQ(read_file(chosen_folder / "report.pdf"), "one");
    EXPECT_EQ(read_file(chosen_folder / "labels copy.zip"), "two");
    EXPECT_TRUE(staged_files().empty());
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(DownloadSaving, NamesOfAnyLegalLengthAreStagedAndSavedWhole) {
    // Four rounds take the count past ten, where "10-" leaves the name less room.
    for (int round = 0; round < 4; ++round) {
        for (const std::string& name : longest_names) {
            // Adding the round and the name's first character keeps each URL distinct, since
            // downloads are matched by URL.
            const std::string url = "http://h/export?round=" + std::to_string(round) + name[0];
            const fs::path staged = download(url, name, "bytes");
            ASSERT_FALSE(staged.empty()) << name;
            ASSERT_EQ(read_file(staged), "bytes") << name;
            const std::string staged_name = staged.filename().string();
            EXPECT_EQ(staged.parent_path(), staging());
            // After the prefix the staged name is cut to 255 bytes without splitting a character,
            // so it stays valid UTF-8 and keeps its last four bytes, the extension.
            EXPECT_LE(staged_name.size(), 255u);
            EXPECT_TRUE(is_valid_utf8(staged_name)) << staged_name;
            EXPECT_TRUE(staged_name.ends_with(name.substr(name.size() - 4))) << staged_name;

            app.answer_save_dialog((chosen_folder / name).string());
            window.on_download_finished(url, staged, true);
            ASSERT_TRUE(app.wait_for([&](const auto&) { return fs::exists(chosen_folder / name); }))
                << name;
            // The dialog proposes the full name, so the cut made for staging never reaches the
            // saved file.
            EXPECT_EQ(app.save_dialogs().back(), name);  // the whole name, not the staged one
            EXPECT_EQ(read_file(chosen_folder / name), "bytes");
            // Removing the saved file makes the next wait see a newly saved file, not one left by
            // an earlier round.
            fs::remove(chosen_folder / name);
        }
    }
    // Four rounds of three names make 12 dialogs.
    EXPECT_EQ(app.save_dialogs().size(), 4 * std::size(longest_names));
    EXPECT_TRUE(staged_files().empty());
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(DownloadSaving, SavingReplacesAnExistingFile) {
    write_file(chosen_folder / "a.csv", "old");
    const fs::path staged = download("http://h/a", "a.csv", "new");
    app.answer_save_dialog((chosen_folder / "a.csv").string());
    window.on_download_finished("http://h/a", staged, true);
    // The test waits on the content, because the name already existed before the save.
    ASSERT_TRUE(
        app.wait_for([&](const auto&) { return read_file(chosen_folder / "a.csv") == "new"; }));
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(DownloadSaving, CancelledDialogLeavesNothingAndSaysNothing) {
    const fs::path staged = download("http://h/a", "a.csv", "bytes");
    window.on_download_finished("http://h/a", staged, true);  // no answer queued: cancel
    // Removal of the staged file after the cancel is the signal to wait for.
    ASSERT_TRUE(app.wait_for([&](const auto&) { return !fs::exists(staged); }));
    EXPECT_EQ(app.save_dialogs().size(), 1u);
    EXPECT_TRUE(staged_files().empty());
    EXPECT_TRUE(fs::is_empty(chosen_folder));
    // The pause gives a late message time to appear before checking that none did.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(DownloadSaving, FailedDownloadRemovesTheStagedFileAndTellsTheUser) {
    const fs::path staged = download("http://h/a", "a.csv", "half");
    // A failed download reports an empty path; the staged file is still found by URL and removed.
    window.on_download_finished("http://h/a", "", false);
    expect_failure_message();
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(app.save_dialogs().empty());
}

TEST_F(DownloadSaving, UnknownDownloadIsLeftAlone) {
    write_file(folder.path() / "elsewhere.bin", "x");
    // Finishing a URL that was never started touches neither the given file nor the dialog.
    window.on_download_finished("http://h/never-started",
                                (folder.path() / "elsewhere.bin").string(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(app.messages().empty());
    EXPECT_TRUE(app.save_dialogs().empty());
    EXPECT_TRUE(fs::exists(folder.path() / "elsewhere.bin"));
}

TEST_F(DownloadSaving, OverlappingDownloadsOfOneAddressShareTheLaterEntry) {
    const fs::path first = download("http://h/same", "first.txt", "1");
    // The second start uses the same URL and replaces the first entry, so finishing the first
    // download proposes the second's name.
    const fs::path second = download("http://h/same", "second.txt", "2");
    app.answer_save_dialog((chosen_folder / "out.txt").string());
    window.on_download_finished("http://h/same", first, true);
    ASSERT_TRUE(app.wait_for([&](const auto&) { return fs::exists(chosen_folder / "out.txt"); }));
    EXPECT_EQ(app.save_dialogs(), (std::vector<std::string>{"second.txt"}));

    // The entry is gone: the second end finds nothing and leaves its file for the next start.
    window.on_download_finished("http://h/same", second, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app.save_dialogs().size(), 1u);
    EXPECT_TRUE(fs::exists(second));
}

// A missing folder, a non-file URL and a file URL on a remote host each must end in one message.
TEST_F(DownloadSaving, ChoiceThatCannotBeWrittenIsOneMessageAndNoLeftovers) {
    const std::string answers[] = {
        (chosen_folder / "missing-folder" / "a.csv").string(),
        "http://127.0.0.1/a.csv",
        "file://fileserver/share/a.csv",
    };
    for (const auto& answer : answers) {
        // A new app and window for each answer keep each answer's messages apart.
        testing_support::FakeApp fresh(app.context());
        desktop::WindowOptions options;
        attach_download_handler(fresh, options);
        const std::string staged = options.on_download({"http://h/a", "a.csv"});
        write_file(staged, "bytes");
        fresh.answer_save_dialog(answer);
        options.on_download_finished("http://h/a", staged, true);
        ASSERT_TRUE(fresh.wait_for([](const auto& a) { return !a.messages().empty(); })) << answer;
        EXPECT_EQ(fresh.messages()[0].text, failure_text) << answer;
        // On failure the staged file is still removed and nothing reaches the chosen folder.
        EXPECT_FALSE(fs::exists(staged)) << answer;
        EXPECT_TRUE(fs::is_empty(chosen_folder)) << answer;
    }
}

TEST_F(DownloadSaving, StagingFolderThatCannotBeMadeCancelsTheDownload) {
    // A regular file where the app's data folder should be makes creating the staging folder fail;
    // on_download then returns an empty path and the user sees the failure message.
    write_file(folder.path() / "XDG_DATA_HOME" / "app.qyn.admin",
               "a file where the folder should be");
    EXPECT_EQ(window.on_download({"http://h/a", "a.csv"}), "");
    expect_failure_message();
}

// Watches a folder for the names created in it and moved into it.
class FolderWatch {
   public:
    // Non-blocking, so events() returns once the queue is empty instead of waiting for more.
    explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~FolderWatch() { ::close(fd_); }
    std::vector<std::string> events() {
        std::vector<std::string> seen;
        // The buffer is aligned for inotify_event because records are read in place through a
        // cast.
        alignas(inotify_event) char buffer[8192];
        // read returns -1 when no events are queued, which ends the loop.
        for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            // Each record is a fixed header followed by len bytes of padded name, so the loop
            // steps by both to reach the next one.
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const char* kind = (event->mask & IN_CREATE)       ? "create "
                                   : (event->mask & IN_MOVED_FROM) ? "move from "
                                                                   : "move to ";
                // len is zero for events on the watched folder itself; otherwise the name is
                // null-terminated within its padding.
                seen.push_back(kind + std::string(event->len ? event->name : ""));
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

   private:
    int fd_;
};

// The save goes to a folder under /dev/shm, on another file system than the staging folder. The
// watch shows the copy is written under a .partial name and then renamed, so the final name never
// holds a half-written file.
TEST_F(DownloadSaving, SaveToAnotherFileSystemGoesThroughAPartialCopy) {
    if (!fs::is_directory("/dev/shm") || fs::status("/dev/shm").permissions() == fs::perms::none) {
        GTEST_SKIP() << "no /dev/shm";
    }
    struct Case {
        std::string name;
        std::string partial;
    };
    // For the longest name, 255 bytes leave 247 for the copy's name before ".partial"; keeping
    // ".pdf" leaves room for 243 of the 251 r's.
    const Case cases[] = {
        {"big.bin", "big.bin.partial"},
        // No room left for ".partial": the copy's name is shortened, its extension kept.
        {longest_names[0], std::string(243, 'r') + ".pdf.partial"},
    };
    // 3 * 1048576 + 17 = 3145745 bytes.
    const std::string bytes(3 * 1048576 + 17, 'q');
    for (const auto& c : cases) {
        TempDir other_file_system("/dev/shm");
        // Putting the partial name in the URL keeps the two cases' URLs distinct.
        const std::string url = "http://h/big/" + c.partial;
        const fs::path staged = download(url, c.name, bytes);
        // The watch starts after staging, so it sees only the save's events.
        FolderWatch watch(other_file_system.path());

        app.answer_save_dialog((other_file_system.path() / c.name).string());
        window.on_download_finished(url, staged, true);
        ASSERT_TRUE(app.wait_for([&](const auto&) {
            return fs::exists(other_file_system.path() / c.name) && !fs::exists(staged);
        })) << c.name;

        EXPECT_EQ(read_file(other_file_system.path() / c.name), bytes);
        // One create of the partial file, then its rename, which inotify reports as a move from
        // and a move to.
        EXPECT_EQ(watch.events(),
                  (std::vector<std::string>{"create " + c.partial, "move from " + c.partial,
                                            "move to " + c.name}));
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(other_file_system.path()))
            left.push_back(entry.path());
        // Only the final file remains, and no partial copy is left.
        EXPECT_EQ(left, (std::vector<fs::path>{other_file_system.path() / c.name}));
    }
    EXPECT_TRUE(staged_files().empty());
    EXPECT_TRUE(app.messages().empty());
}

TEST(MoveDownload, WithoutAFileNameTheCopyIsDownloadPartialAndRemovedOnFailure) {
    TempDir here;
    TempDir elsewhere("/dev/shm");
    write_file(here.path() / "staged", "x");
    // A folder as the destination: the rename of the copy onto it fails.
    const fs::path destination = elsewhere.path() / "";
    // The move reports failure and removes its partial copy, so the other folder stays empty.
    EXPECT_FALSE(move_download(here.path() / "staged", destination).ok());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::exists(here.path() / "staged"));  // the caller removes it
}

}  // namespace
}  // namespace qyn
