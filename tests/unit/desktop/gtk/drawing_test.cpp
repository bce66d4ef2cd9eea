// Which way the pages of a run draw: what the probe finds, and the choice made from it.
#include "gtk/drawing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qyn::desktop::gtk {
namespace {

namespace fs = std::filesystem;

// One row: what the probe found and the drawing the choice must give.
struct DrawingCase {
    std::string name;
    DrawingProbe probe;
    Drawing expected;

    friend void PrintTo(const DrawingCase& c, std::ostream* out) { *out << c.name; }
};

// Render nodes as name, kernel driver, and whether this user can open the node; the empty driver
// in unknown_driver is one whose name could not be read.
const RenderNode intel{"renderD128", "i915", true};
const RenderNode vgem{"renderD128", "vgem", true};
const RenderNode amd_not_ours{"renderD129", "amdgpu", false};
const RenderNode unknown_driver{"renderD130", "", true};

// Probe fields in order: the override text (nullopt when unset), whether Mesa is told to draw in
// software, and the render nodes. Per the rows, a known override wins, then Mesa's switch, then
// any openable node whose driver is not vgem. An override that is not exactly gpu or software,
// such as GPU or the empty text, is ignored.
const DrawingCase drawing_cases[] = {
    {"no_render_node_draws_in_software", {}, Drawing::software},
    {"a_gpu_this_user_can_open_draws_with_it", {std::nullopt, false, {intel}}, Drawing::gpu},
    {"a_gpu_this_user_cannot_open_is_software",
     {std::nullopt, false, {amd_not_ours}},
     Drawing::software},
    {"a_virtual_device_alone_is_software", {std::nullopt, false, {vgem}}, Drawing::software},
    {"a_usable_gpu_beside_a_virtual_device_draws",
     {std::nullopt, false, {vgem, intel}},
     Drawing::gpu},
    {"a_driver_that_cannot_be_named_counts_as_a_gpu",
     {std::nullopt, false, {unknown_driver}},
     Drawing::gpu},
    {"mesa_told_to_draw_in_software_wins_over_a_gpu",
     {std::nullopt, true, {intel}},
     Drawing::software},
    {"the_override_asks_for_software_on_a_gpu", {"software", false, {intel}}, Drawing::software},
    {"the_override_asks_for_the_gpu_without_one", {"gpu", false, {}}, Drawing::gpu},
    {"the_override_wins_over_mesa", {"gpu", true, {}}, Drawing::gpu},
    {"an_override_not_understood_leaves_the_probe_to_decide",
     {"GPU", false, {}},
     Drawing::software},
    {"an_empty_override_leaves_the_probe_to_decide", {"", false, {intel}}, Drawing::gpu},
};

class DrawingChoiceTable : public ::testing::TestWithParam<DrawingCase> {};

TEST_P(DrawingChoiceTable, FollowsTheOverrideThenMesaThenTheRenderNodes) {
    const DrawingCase& c = GetParam();
    const DrawingChoice choice = choose_drawing(c.probe);
    EXPECT_EQ(choice.drawing, c.expected);
    // Every choice must carry a reason, whichever way it went.
    EXPECT_FALSE(choice.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DrawingChoiceTable, ::testing::ValuesIn(drawing_cases),
                         [](const auto& info) { return info.param.name; });

TEST(DrawingChoice, AnOverrideNotUnderstoodIsNamedInTheReason) {
    const DrawingChoice choice = choose_drawing({"on", false, {}});
    // An override that is not understood is quoted back with its variable name, so the reason
    // shows what was ignored.
    EXPECT_NE(choice.reason.find("QYN_DRAWING=\"on\""), std::string::npos) << choice.reason;
}

/// A /dev/dri and a /sys/class/drm of a test's own.
class DrawingProbeFolders : public ::testing::Test {
   protected:
    // mkdtemp gives each test a fresh folder of its own, and clearing both variables keeps the
    // host's settings out of the choice.
    void SetUp() override {
        char pattern[] = "/tmp/qyn-drawing-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "dev" / "dri");
        // Only the drivers folder is made up front; each node's sysfs folder comes from add_node.
        fs::create_directories(root_ / "sys" / "bus" / "pci" / "drivers");
        ::unsetenv(drawing_override_variable);
        ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    }
    // Removes the folder and clears any variables that tests set.
    void TearDown() override {
        fs::remove_all(root_);
        ::unsetenv(drawing_override_variable);
        ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    }

    /// A node file with the given mode, and its device's driver link as the kernel makes it.
    void add_node(const std::string& name, const std::string& driver, mode_t mode) {
        const fs::path node = root_ / "dev" / "dri" / name;
        // The node is a plain file of one byte; its mode alone decides whether this user can open
        // it.
        std::ofstream(node).put('\0');
        ASSERT_EQ(::chmod(node.c_str(), mode), 0);
        // Without a driver no sysfs entry is made, so that node's driver reads as empty, like
        // renderD130 below.
        if (driver.empty()) return;
        const fs::path driver_dir = root_ / "sys" / "bus" / "pci" / "drivers" / driver;
        fs::create_directories(driver_dir);
        const fs::path device = root_ / "sys" / "class" / "drm" / name / "device";
        fs::create_directories(device);
        // device/driver is a symlink to a folder named after the driver, the way the name is
        // found.
        fs::create_directory_symlink(driver_dir, device / "driver");
    }
    DrawingProbe probe() const {
        // Points the probe at the test's own folders in place of /dev/dri and /sys/class/drm.
        return probe_drawing(root_ / "dev" / "dri", root_ / "sys" / "class" / "drm");
    }

    fs::path root_;
};

TEST_F(DrawingProbeFolders, ReadsEachRenderNodeWithItsDriverAndWhetherItCanBeOpened) {
    add_node("card0", "i915", 0600);  // the display node: not for drawing
    add_node("renderD129", "vgem", 0600);
    add_node("renderD128", "i915", 0600);
    add_node("renderD130", "", 0600);
    // Root can open a file with mode 0000, so the node that cannot be opened is added only for
    // other users.
    if (::geteuid() != 0) add_node("renderD131", "amdgpu", 0000);

    const DrawingProbe found = probe();
    // At least three, since the fourth node depends on the user running the test.
    ASSERT_GE(found.render_nodes.size(), 3u);
    // The nodes come back sorted by name, not in the order they were made, and card0 is left out.
    EXPECT_EQ(found.render_nodes[0].name, "renderD128");
    EXPECT_EQ(found.render_nodes[0].kernel_driver, "i915");
    EXPECT_TRUE(found.render_nodes[0].accessible);
    EXPECT_EQ(found.render_nodes[1].kernel_driver, "vgem");
    EXPECT_EQ(found.render_nodes[2].kernel_driver, "");
    if (::geteuid() != 0) {
        ASSERT_EQ(found.render_nodes.size(), 4u);
        EXPECT_EQ(found.render_nodes[3].kernel_driver, "amdgpu");
        EXPECT_FALSE(found.render_nodes[3].accessible);
    }
    // An openable i915 node beside vgem is enough for the GPU.
    EXPECT_EQ(choose_drawing(found).drawing, Drawing::gpu);
}

TEST_F(DrawingProbeFolders, AMachineWithoutRenderNodesOrTheFolderDrawsInSoftware) {
    EXPECT_EQ(choose_drawing(probe()).drawing, Drawing::software);
    // Without the dev folder the probe finds no nodes rather than failing.
    fs::remove_all(root_ / "dev");
    EXPECT_TRUE(probe().render_nodes.empty());
    EXPECT_EQ(choose_drawing(probe()).drawing, Drawing::software);
}

TEST_F(DrawingProbeFolders, ReadsTheOverrideAndMesasSwitchFromTheEnvironment) {
    add_node("renderD128", "i915", 0600);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // LIBGL_ALWAYS_SOFTWARE=1 forces software despite a usable node; the value 0 does not.
    EXPECT_EQ(choose_drawing(probe()).drawing, Drawing::software);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
    EXPECT_EQ(choose_drawing(probe()).drawing, Drawing::gpu);
    ::setenv(drawing_override_variable, "software", 1);
    // The override is read from the environment as well, and wins over the node.
    EXPECT_EQ(choose_drawing(probe()).drawing, Drawing::software);
}

}  // namespace
}  // namespace qyn::desktop::gtk
