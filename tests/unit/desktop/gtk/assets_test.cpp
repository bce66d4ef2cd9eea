// The page assets survive compression at build time and decoding when served, byte for byte,
// and every path that is not an asset gets the start page.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtk/scheme.hpp"
#include "qyn-bootstrap-assets.hpp"

namespace {

using qyn::desktop::EmbeddedAsset;
using qyn::desktop::gtk::decode_asset;
using qyn::desktop::gtk::find_asset;

// Reads a source file as raw bytes from the folder that QYN_BOOTSTRAP_DIR names. A missing file
// gives an empty string, which the test then rejects.
std::string source_text(const std::string& name) {
    std::ifstream in(std::filesystem::path(QYN_BOOTSTRAP_DIR) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One shipped asset: its file name in the bootstrap folder and the MIME type it must be served
// with.
struct ShippedAsset {
    const char* name;
    const char* mime_type;
};

class EmbeddedPage : public testing::TestWithParam<ShippedAsset> {};

TEST_P(EmbeddedPage, DecodesToTheSourceFileWithItsType) {
    const auto assets = qyn::bootstrap::embedded_assets();
    const std::string path = std::string("/") + GetParam().name;
    // Looked up by the leading-slash path, the form the exact-match check below also expects.
    const EmbeddedAsset* asset = find_asset(assets, path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->mime_type, GetParam().mime_type);
    const std::string source = source_text(GetParam().name);
    ASSERT_FALSE(source.empty());
    // The compressed form must be smaller than the source, so an asset stored without real
    // compression fails here.
    EXPECT_LT(asset->brotli.size(), source.size());
    // Decoding must give back the source bytes exactly, so any mismatch between build-time
    // compression and serving shows up.
    EXPECT_EQ(decode_asset(asset->brotli), source);
}

INSTANTIATE_TEST_SUITE_P(Bootstrap, EmbeddedPage,
                         testing::Values(ShippedAsset{"index.html", "text/html"},
                                         ShippedAsset{"app.js", "text/javascript"},
                                         ShippedAsset{"boot-checklist.js", "text/javascript"},
                                         ShippedAsset{"bridge.js", "text/javascript"},
                                         ShippedAsset{"fallback.js", "text/javascript"},
                                         ShippedAsset{"screen.js", "text/javascript"},
                                         ShippedAsset{"texts.js", "text/javascript"},
                                         ShippedAsset{"style.css", "text/css"},
                                         ShippedAsset{"update-progress.html", "text/html"},
                                         ShippedAsset{"waiting.html", "text/html"},
                                         ShippedAsset{"waiting.js", "text/javascript"},
                                         ShippedAsset{"waiting.css", "text/css"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so e.g.
                             // boot-checklist.js becomes boot_checklist_js.
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(EmbeddedPage, EveryOtherPathIsAnsweredWithTheStartPage) {
    const auto assets = qyn::bootstrap::embedded_assets();
    // Twelve, the same as the parameterized list, so an asset added without a row of its own fails
    // here.
    EXPECT_EQ(assets.size(), 12u);
    // Paths that miss an asset only by case, a trailing slash, a dot segment or one letter fall
    // back to the start page rather than finding nothing.
    for (const char* path : {"/", "", "/admin/login", "/index.htm", "/APP.JS", "/app.js/",
                             "/../index.html", "/icons/icon.png"}) {
        const EmbeddedAsset* asset = find_asset(assets, path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->path, "/index.html") << path;
    }
}

TEST(EmbeddedPage, NoStartPageMeansNothingToServe) {
    // A list without /index.html has no fallback: an unknown path gets null, while an exact path
    // still matches.
    const std::vector<EmbeddedAsset> only_script = {{"/app.js", "text/javascript", {}}};
    EXPECT_EQ(find_asset(only_script, "/"), nullptr);
    EXPECT_EQ(find_asset(only_script, "/app.js")->path, "/app.js");
}

TEST(EmbeddedPage, DamagedCompressedBytesAreRefused) {
    const auto* index = find_asset(qyn::bootstrap::embedded_assets(), "/index.html");
    ASSERT_NE(index, nullptr);
    // first keeps the leading half of the compressed bytes, a stream cut short that must throw
    // Error rather than return partial text.
    const auto truncated = index->brotli.first(index->brotli.size() / 2);
    EXPECT_THROW(decode_asset(truncated), qyn::desktop::Error);
    // Bytes that were never compressed must throw as well.
    const std::vector<unsigned char> garbage(64, 0xff);
    EXPECT_THROW(decode_asset(garbage), qyn::desktop::Error);
}

}  // namespace
