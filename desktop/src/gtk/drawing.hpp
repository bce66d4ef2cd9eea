// How the web views of one run draw their pages: with the GPU (WebKit's accelerated
// compositing) or in software. Decided once, before the first view exists, and never changed
// while a view lives: a view whose drawing changes as it navigates gets a new compositing set-up
// in the middle of a load, which under load has brought WebKit's processes down.
//
// Where OpenGL itself is software (Mesa's llvmpipe, as on a machine without a GPU or one whose
// GPU this user cannot open), accelerated compositing only moves WebKit's drawing onto the
// processor by a longer way: every page and every window pays for a GL context, its buffers
// and its shaders, and a page paints later than when drawn directly. The probe asks what Mesa
// would ask: is there a render node this user can open, of a driver that draws in hardware?
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qyn::desktop::gtk {

enum class Drawing { software, gpu };

/// The environment variable that overrides the probe for support: "software" or "gpu".
inline constexpr const char* drawing_override_variable = "QYN_DRAWING";

struct RenderNode {
    std::string name;           // "renderD128"
    std::string kernel_driver;  // "i915", "amdgpu", "vgem"; empty when unknown
    bool accessible = false;    // this user may open it for reading and writing
};

/// What the probe found.
struct DrawingProbe {
    std::optional<std::string> override_value;  // QYN_DRAWING, when set
    bool mesa_forced_software = false;          // LIBGL_ALWAYS_SOFTWARE asks for it
    std::vector<RenderNode> render_nodes;
};

struct DrawingChoice {
    Drawing drawing;
    std::string reason;  // one line for the log: why this way
};

/// Kernel drivers whose render nodes Mesa cannot draw with in hardware: virtual GEM and KMS
/// devices and USB display adapters. OpenGL on them is llvmpipe.
bool is_software_only_driver(const std::string& kernel_driver);

/// The choice for what the probe found: the override when it is understood; otherwise the
/// GPU when at least one render node is usable for drawing in hardware and Mesa is not told
/// to draw in software; otherwise software.
DrawingChoice choose_drawing(const DrawingProbe& probe);

/// Reads the render nodes under dev_dri ("/dev/dri") with their drivers from sys_class_drm
/// ("/sys/class/drm"), and the two environment variables.
DrawingProbe probe_drawing(const std::filesystem::path& dev_dri = "/dev/dri",
                           const std::filesystem::path& sys_class_drm = "/sys/class/drm");

}  // namespace qyn::desktop::gtk
