// What only Windows has: the system's error messages and its known folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "qyn/base/system.hpp"
#include "qyn/base/url.hpp"
#include "qyn/os/known_folders.hpp"
#include "qyn/os/platform.hpp"

namespace qyn::os {
namespace {

// The system message for code 2 must come back on one line, with " (os error 2)" appended after
// it.
TEST(ErrorText, IsTheSystemsMessageWithoutItsLineBreakAndTheCode) {
    const std::string text = error_text(2);  // ERROR_FILE_NOT_FOUND
    // Either a closing period or a final "d" is accepted right before the suffix, so the check
    // passes whether or not the message keeps its last period.
    EXPECT_TRUE(text.ends_with(". (os error 2)") || text.ends_with("d (os error 2)")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    // Longer than the suffix alone means some message text precedes it.
    EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
}

// Both data folders must resolve to absolute paths that are not equal; the desktop folder is only
// checked for success.
TEST(KnownFolders, TheDataFoldersAreAbsoluteAndDiffer) {
    const auto roaming = known_folder(KnownFolder::roaming_data);
    const auto local = known_folder(KnownFolder::local_data);
    ASSERT_TRUE(roaming) << roaming.error();
    ASSERT_TRUE(local) << local.error();
    EXPECT_TRUE(roaming.value().is_absolute());
    EXPECT_TRUE(local.value().is_absolute());
    EXPECT_NE(roaming.value(), local.value());
    EXPECT_TRUE(known_folder(KnownFolder::desktop));
}

// International host names go through the system's own conversion on Windows.
TEST(UrlHosts, InternationalNamesBecomeAscii) {
    struct Case {
        const char* address;
        std::optional<std::string> host;
    };
    // Each literal is split after its hex escape so the letters that follow, some of them hex
    // digits, are not read into the escape.
    for (const Case& c : {Case{"http://b\xC3\xBC"
                               "cher.example/",
                               "xn--bcher-kva.example"},
                          Case{"http://B\xC3\x9C"
                               "CHER.example/",
                               "xn--bcher-kva.example"},
                          Case{"http://plain.example/", "plain.example"}}) {
        const auto url = parse_url(c.address);
        ASSERT_TRUE(url) << c.address;
        // The upper-case input must yield the same host as the lower-case one, and a plain ASCII
        // host comes back unchanged.
        EXPECT_EQ(url->host, c.host) << c.address;
    }
}

TEST(Platform, NamesWindows) {
    // The exact string ties this test to an x86_64 Windows build, and no name is expected for
    // signal 9.
    EXPECT_EQ(platform_name(), "windows x86_64");
    EXPECT_EQ(signal_name(9), std::nullopt);
}

}  // namespace
}  // namespace qyn::os
