// The shell's files on the platform at hand: appending beside other writers, and the tail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qyn/os/files.hpp"

namespace qyn::os {
namespace {

namespace fs = std::filesystem;

// Every test file lives in one shared temp subfolder. Any file left by an earlier run is removed,
// so each test starts with no file at the returned path.
fs::path fresh_file(const std::string& name) {
    const fs::path folder = fs::temp_directory_path() / "qyn-os-files-tests";
    fs::create_directories(folder);
    const fs::path file = folder / name;
    fs::remove(file);
    return file;
}

// Two handles are open on one file, and each append lands at the file's current end. 4 + 4 + 5
// gives 13 bytes, and the second handle's length and last byte ('e' of "three") include the first
// handle's writes.
TEST(AppendFile, TwoWritersBothLandAtTheEnd) {
    const fs::path file = fresh_file("two-writers");
    auto first = AppendFile::open(file);
    auto second = AppendFile::open(file);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first.value().append("one\n"), 4u);
    EXPECT_EQ(second.value().append("two\n"), 4u);
    EXPECT_EQ(first.value().append("three"), 5u);
    EXPECT_EQ(read_file(file).value(), "one\ntwo\nthree");
    EXPECT_EQ(second.value().length(), 13u);
    EXPECT_EQ(second.value().last_byte(), 'e');
}

// An empty file has length 0, and last_byte gives nullopt rather than a byte.
TEST(AppendFile, AnEmptyFileHasNoLastByte) {
    auto file = AppendFile::open(fresh_file("empty"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value().length(), 0u);
    EXPECT_EQ(file.value().last_byte(), std::nullopt);
}

// The error_code overload of rename is used so that a failure is reported with its message instead
// of thrown.
TEST(AppendFile, TheFileCanBeRenamedWhileItIsOpen) {
    // The log's rotation moves it aside while another writer may still hold it.
    const fs::path file = fresh_file("renamed");
    auto writer = AppendFile::open(file);
    ASSERT_TRUE(writer);
    std::error_code error;
    fs::rename(file, fresh_file("renamed.1"), error);
    EXPECT_FALSE(error) << error.message();
}

// For a 10-byte file: a max of 4 gives the last four bytes "6789" with cut set. A max of exactly
// 10, or of 64, gives the whole file with cut unset. A missing file gives a failure.
TEST(ReadFileTail, TellsWhetherTheFileWasLonger) {
    const fs::path file = fresh_file("tail");
    ASSERT_TRUE(write_file(file, "0123456789"));
    struct Case {
        std::size_t max_bytes;
        std::string bytes;
        bool cut;
    };
    for (const Case& c :
         {Case{4, "6789", true}, Case{10, "0123456789", false}, Case{64, "0123456789", false}}) {
        const auto tail = read_file_tail(file, c.max_bytes);
        ASSERT_TRUE(tail) << tail.error();
        EXPECT_EQ(tail.value().bytes, c.bytes) << c.max_bytes;
        EXPECT_EQ(tail.value().cut, c.cut) << c.max_bytes;
    }
    EXPECT_FALSE(read_file_tail(fresh_file("missing"), 4));
}

}  // namespace
}  // namespace qyn::os
