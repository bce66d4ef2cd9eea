// The keys a window handles for its page, and the zoom levels they step through.
#include "gtk/page_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace qyn::desktop::gtk {
namespace {

// One row of the key table: a key value with the modifier state it arrives with, and the page key
// it must map to, or std::nullopt when the window must leave the key to others.
struct KeyCase {
    std::string name;
    guint keyval;
    // Kept as a plain int so that rows can OR GDK masks together; it is cast to GdkModifierType
    // only at the call.
    int state;
    std::optional<PageKey> key;

    // Makes gtest print a failing case by its name instead of dumping the bytes of the struct.
    friend void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }
};

constexpr int control = GDK_CONTROL_MASK;
constexpr int shift = GDK_SHIFT_MASK;

// Rows with GDK_MOD2_MASK (num lock) and GDK_LOCK_MASK (caps lock) expect the same result as
// without them, so those masks must not count. Shift does count for F5 and R:
// ctrl_r_with_caps_lock and ctrl_shift_r share GDK_KEY_R, and only the shift mask separates reload
// from reload_bypassing_cache. Shift is ignored where a key needs it to be typed, as with plus and
// 0.
const KeyCase key_cases[] = {
    {"f5", GDK_KEY_F5, 0, PageKey::reload},
    {"f5_with_num_lock", GDK_KEY_F5, GDK_MOD2_MASK, PageKey::reload},
    {"ctrl_f5_bypasses_the_cache", GDK_KEY_F5, control, PageKey::reload_bypassing_cache},
    {"ctrl_r", GDK_KEY_r, control, PageKey::reload},
    {"ctrl_r_with_caps_lock", GDK_KEY_R, control | GDK_LOCK_MASK, PageKey::reload},
    {"ctrl_shift_r", GDK_KEY_R, control | shift, PageKey::reload_bypassing_cache},
    {"ctrl_plus_typed_with_shift", GDK_KEY_plus, control | shift, PageKey::zoom_in},
    {"ctrl_equals", GDK_KEY_equal, control, PageKey::zoom_in},
    {"ctrl_keypad_plus", GDK_KEY_KP_Add, control, PageKey::zoom_in},
    {"ctrl_minus", GDK_KEY_minus, control, PageKey::zoom_out},
    {"ctrl_keypad_minus", GDK_KEY_KP_Subtract, control, PageKey::zoom_out},
    {"ctrl_0", GDK_KEY_0, control, PageKey::zoom_reset},
    {"ctrl_0_typed_with_shift", GDK_KEY_0, control | shift, PageKey::zoom_reset},
    {"ctrl_keypad_0", GDK_KEY_KP_0, control, PageKey::zoom_reset},
    // Not the page's keys: typing, other combinations, and keys the window manager or the
    // page may want.
    {"plain_r", GDK_KEY_r, 0, std::nullopt},
    {"plain_plus", GDK_KEY_plus, shift, std::nullopt},
    {"shift_f5", GDK_KEY_F5, shift, std::nullopt},
    {"alt_f5", GDK_KEY_F5, GDK_MOD1_MASK, std::nullopt},
    {"ctrl_alt_r", GDK_KEY_r, control | GDK_MOD1_MASK, std::nullopt},
    {"super_r", GDK_KEY_r, control | GDK_SUPER_MASK, std::nullopt},
    {"ctrl_t", GDK_KEY_t, control, std::nullopt},
    {"f11", GDK_KEY_F11, 0, std::nullopt},
};

class PageKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PageKeys, AreReadAsABrowserReadsThem) {
    // Every row goes through the same call; the result is compared as an optional, so a nullopt
    // row fails if any page key comes back.
    EXPECT_EQ(page_key(GetParam().keyval, static_cast<GdkModifierType>(GetParam().state)),
              GetParam().key);
}

// The row's name becomes the gtest parameter name, so each name must hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, PageKeys, ::testing::ValuesIn(key_cases),
                         [](const auto& info) { return info.param.name; });

// One zoom step: the level a page is at, the key pressed, and the level expected after it.
struct ZoomCase {
    std::string name;
    double current;
    PageKey key;
    double next;

    friend void PrintTo(const ZoomCase& c, std::ostream* out) { *out << c.name; }
};

const ZoomCase zoom_cases[] = {
    {"in_from_100", 1.0, PageKey::zoom_in, 1.1},
    {"out_from_100", 1.0, PageKey::zoom_out, 0.9},
    {"in_from_a_level_read_back_with_lost_digits", 1.2499999, PageKey::zoom_in, 1.5},
    {"in_from_between_two_steps", 1.3, PageKey::zoom_in, 1.5},
    {"out_from_between_two_steps", 1.3, PageKey::zoom_out, 1.25},
    {"in_stops_at_the_largest", 5.0, PageKey::zoom_in, 5.0},
    {"out_stops_at_the_smallest", 0.25, PageKey::zoom_out, 0.25},
    {"in_from_beyond_the_largest", 7.0, PageKey::zoom_in, 5.0},
    {"reset", 2.5, PageKey::zoom_reset, 1.0},
};

class ZoomSteps : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(ZoomSteps, GoToTheNextStepInTheirDirection) {
    // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place, so a computed 1.1
    // need not match the literal bit for bit.
    EXPECT_DOUBLE_EQ(next_zoom_level(GetParam().current, GetParam().key), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Table, ZoomSteps, ::testing::ValuesIn(zoom_cases),
                         [](const auto& info) { return info.param.name; });

// In-range levels, 0.25 included, come back unchanged under an exact EXPECT_EQ. Levels below or
// above the range, and NaN, all give 1.0.
TEST(ZoomSteps, AWindowStartsOnlyAtALevelWithinTheirRange) {
    EXPECT_EQ(usable_zoom_level(1.25), 1.25);
    EXPECT_EQ(usable_zoom_level(0.25), 0.25);
    EXPECT_EQ(usable_zoom_level(0.1), 1.0);
    EXPECT_EQ(usable_zoom_level(40.0), 1.0);
    EXPECT_EQ(usable_zoom_level(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

}  // namespace
}  // namespace qyn::desktop::gtk
