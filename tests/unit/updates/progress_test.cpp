/*
 * Tests the update download progress: progress_text's two forms, ProgressPainter's rules for when
 * it repaints, the progress window's options, and the shipped progress page's content policy. The
 * painter reads time through a clock function, so ManualClock lets each test move time by hand.
 * Painting bundles that clock, a FakeApp with the progress window open, and a painter, and reads
 * back the scripts the window received so that painted_text can pull out the text each script set.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "fake_app.hpp"
#include "qyn/updates/progress_window.hpp"
#include "update_support.hpp"

namespace qyn {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeApp;

// 2^20 bytes, the MB of the texts: 52428800 is 50 of these and shows as "50.0".
constexpr std::uint64_t megabyte = 1048576;

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    ProgressPainter::Clock reader() {
        // Captures this, so the ManualClock must outlive every painter given this reader.
        return [this] { return now; };
    }
};

std::string painted_text(const std::string& script) {
    static const std::regex form(
        R"re(^var e=document\.getElementById\("downloaded"\);if\(e\)e\.textContent="([^"]*)";$)re");
    std::smatch match;
    // The whole script must match; otherwise a marker string comes back, which then fails any
    // comparison with an expected text and shows the script.
    if (!std::regex_match(script, match, form)) return "<not a paint script: " + script + ">";
    return match[1];
}

/// The progress window, open in the app.
std::shared_ptr<desktop::Window> shown_window(FakeApp& app) {
    app.add_window("update-progress");
    return app.window("update-progress");
}

// Members are built in declaration order: clock before painter, and app before window, which is
// opened in app.
struct Painting {
    ManualClock clock;
    FakeApp app;
    std::shared_ptr<desktop::Window> window = shown_window(app);
    ProgressPainter painter{clock.reader()};

    std::vector<std::string> scripts() const { return app.window_state("update-progress").scripts; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& script : scripts()) out.push_back(painted_text(script));
        return out;
    }
};

TEST(ProgressText, ComposesEitherForm) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        const char* text;
    };
    // 3565158 / 1048576 is 3.39999..., shown as 3.4; with 1.5 MB received of 1 MB announced the
    // text switches to the downloaded form; a total of 0 still keeps the "of" form.
    const Case cases[] = {
        {0, 52428800, "0.0 of 50.0 MB"},
        {3565158, 54525952, "3.4 of 52.0 MB"},
        {52428800, 52428800, "50.0 of 50.0 MB"},
        {3565158, std::nullopt, "3.4 MB downloaded"},
        {13107200, std::nullopt, "12.5 MB downloaded"},
        {megabyte * 3 / 2, megabyte, "1.5 MB downloaded"},  // more than announced
        {0, 0, "0.0 of 0.0 MB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_text(c.received, c.total), c.text) << c.received;
    }
}

TEST(ProgressPainter, KnownTotalRepaintsOnEveryNewWholePercentage) {
    Painting painting;
    const std::uint64_t total = 52428800;
    std::vector<std::uint64_t> percents_at_paint;
    std::size_t paints_before = 0;
    // 16384-byte chunks: 1 % of 50 MB is 524288 bytes, 32 chunks, so every whole percentage from 0
    // to 100 is reached.
    for (std::uint64_t received = 0; received < total;) {
        const std::uint64_t chunk = std::min<std::uint64_t>(16384, total - received);
        painting.painter.paint(painting.window.get(), chunk, total);
        received += chunk;
        // A paint shows up as a new script; the percentage is noted after the chunk that caused
        // it.
        if (painting.scripts().size() > paints_before) {
            paints_before = painting.scripts().size();
            percents_at_paint.push_back(received * 100 / total);
        }
    }
    // The clock never moved: only the percentage drove the repaints, one per value 0..100.
    ASSERT_EQ(percents_at_paint.size(), 101u);
    for (std::size_t i = 0; i < percents_at_paint.size(); ++i) {
        EXPECT_EQ(percents_at_paint[i], i);
    }
    EXPECT_EQ(painting.texts().back(), "50.0 of 50.0 MB");
    EXPECT_EQ(painting.painter.received(), total);
}

TEST(ProgressPainter, WithoutTotalRepaintsAtMostEvery250Milliseconds) {
    Painting painting;
    // A chunk every 100 ms: paints at 0, 300, 600, 900 ms (the first chunk at or after 250 ms
    // since the last paint).
    for (int i = 0; i < 10; ++i) {
        // 1.25 MB per chunk; the expected texts below show 1.25 as 1.2 and 8.75 as 8.8.
        painting.painter.paint(painting.window.get(), megabyte + megabyte / 4, std::nullopt);
        painting.clock.now += 100ms;
    }
    EXPECT_EQ(painting.texts(),
              (std::vector<std::string>{"1.2 MB downloaded", "5.0 MB downloaded",
                                        "8.8 MB downloaded", "12.5 MB downloaded"}));
}

TEST(ProgressPainter, SamePercentageRepaintsOnlyAfter250Milliseconds) {
    Painting painting;
    // With 1000 MB announced, 1-byte chunks stay at 0 %, so only the clock can allow a repaint.
    const std::uint64_t total = 1000 * megabyte;
    painting.painter.paint(painting.window.get(), 1, total);  // first paint, 0 %
    painting.clock.now += 249ms;
    painting.painter.paint(painting.window.get(), 1, total);  // still 0 %, too soon
    EXPECT_EQ(painting.scripts().size(), 1u);
    painting.clock.now += 1ms;
    painting.painter.paint(painting.window.get(), 1, total);  // 250 ms: repaint
    EXPECT_EQ(painting.scripts().size(), 2u);
}

TEST(ProgressPainter, SwitchesToDownloadedFormWhenMoreArrivesThanAnnounced) {
    Painting painting;
    // The first paint shows 100 %; 250 ms later the clock cannot hold back the next one, which is
    // driven by the total being exceeded.
    painting.painter.paint(painting.window.get(), megabyte, megabyte);
    painting.clock.now += 250ms;
    painting.painter.paint(painting.window.get(), megabyte / 2, megabyte);
    EXPECT_EQ(painting.texts(), (std::vector<std::string>{"1.0 of 1.0 MB", "1.5 MB downloaded"}));
}

TEST(ProgressPainter, CountsWithoutWindowAndSaturates) {
    ManualClock clock;
    ProgressPainter painter(clock.reader());
    // max - 1 plus 10 would wrap; the count must stop at the maximum, even with no window.
    painter.paint(nullptr, std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt);
    painter.paint(nullptr, 10, std::nullopt);
    EXPECT_EQ(painter.received(), std::numeric_limits<std::uint64_t>::max());

    // A saturated count must not wrap the percentage either.
    FakeApp app;
    auto window = shown_window(app);
    ProgressPainter huge(clock.reader());
    // received * 100 would not fit in 64 bits here, yet exactly one paint must result.
    huge.paint(window.get(), std::numeric_limits<std::uint64_t>::max() / 2,
               std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(app.window_state("update-progress").scripts.size(), 1u);
}

TEST(ProgressPainter, ClosedWindowIsToleratedAndCountingGoesOn) {
    Painting painting;
    // Closed before any paint: no script is recorded, but the count still advances.
    painting.window->close();
    painting.painter.paint(painting.window.get(), megabyte, std::nullopt);
    EXPECT_TRUE(painting.scripts().empty());
    EXPECT_EQ(painting.painter.received(), megabyte);
}

TEST(ProgressWindow, OpensSmallFixedWindowOnTheProgressPage) {
    FakeApp app;
    auto window = open_progress_window(app);
    ASSERT_NE(window, nullptr);
    const auto options = app.window_state("update-progress").options;
    EXPECT_EQ(options.url, "qyn://localhost/update-progress.html");
    EXPECT_EQ(options.title, "Downloading update\u2026");
    EXPECT_EQ(options.inner_size.width, 360);
    EXPECT_EQ(options.inner_size.height, 150);
    EXPECT_FALSE(options.resizable);
    EXPECT_FALSE(options.minimizable);
    EXPECT_FALSE(options.maximizable);
    EXPECT_TRUE(options.always_on_top);
    EXPECT_TRUE(options.centered);
    EXPECT_TRUE(options.init_scripts.empty());
    // An empty menu of its own: without one, the window would get the application's.
    ASSERT_TRUE(options.menu.has_value());
    EXPECT_TRUE(options.menu->items.empty());
    // No download handler is set on this window.
    EXPECT_FALSE(options.on_download);

    close_progress_window(window);
    EXPECT_FALSE(window->exists());
}

TEST(ProgressWindow, NoDisplayGivesNoWindow) {
    FakeApp app;
    // FakeApp then refuses to build windows, so open_progress_window returns nullptr.
    app.fail_windows = true;
    EXPECT_EQ(open_progress_window(app), nullptr);
    close_progress_window(nullptr);  // nothing to close, nothing thrown
}

// The page allows only its own style by hash: the hash must match the style text that ships.
TEST(ProgressPage, PolicyHashMatchesTheShippedStyleAndPageHasNoScript) {
    // sodium_init returns 1 when already set up and a negative value on failure.
    ASSERT_GE(sodium_init(), 0);
    const std::string page = testing_support::read_file(QYN_PROGRESS_PAGE);
    const auto style_start = page.find("<style>");
    const auto style_end = page.find("</style>");
    ASSERT_NE(style_start, std::string::npos);
    ASSERT_NE(style_end, std::string::npos);
    // 7 is the length of "<style>"; the hash covers exactly the bytes between the two tags.
    const std::string style = page.substr(style_start + 7, style_end - style_start - 7);
    // A carriage return, as from a checkout with CRLF endings, would change the hash.
    ASSERT_EQ(style.find('\r'), std::string::npos);

    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(style.data()), style.size());
    const std::string hash = testing_support::base64(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    // The policy's 'sha256-...' source takes the base64 of the raw 32-byte digest.
    EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'sha256-" + hash + "'\""),
              std::string::npos)
        << "recompute the policy hash: sha256-" << hash;

    // No script, no link and a single style element, so the hashed style is the only thing the
    // page loads.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_EQ(page.find("<style", style_start + 1), std::string::npos);
    EXPECT_NE(page.find("<title>Downloading update</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Downloading update\u2026</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p id=\"downloaded\">Starting\u2026</p>"), std::string::npos);
}

}  // namespace
}  // namespace qyn
