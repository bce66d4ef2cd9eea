#include "gtk/drawing.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qyn::desktop::gtk {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

/// As Mesa reads a boolean variable.
bool is_true(const std::optional<std::string>& value) {
    return value && (*value == "1" || *value == "true" || *value == "yes");
}

bool draws_in_hardware(const RenderNode& node) {
    return node.accessible && !is_software_only_driver(node.kernel_driver);
}

}  // namespace

bool is_software_only_driver(const std::string& kernel_driver) {
    static constexpr std::array<std::string_view, 5> software_only{"vgem", "vkms", "udl", "evdi",
                                                                   "gm12u320"};
    return std::find(software_only.begin(), software_only.end(), kernel_driver) !=
           software_only.end();
}

DrawingChoice choose_drawing(const DrawingProbe& probe) {
    std::string not_understood;
    if (probe.override_value) {
        if (*probe.override_value == "software") {
            return {Drawing::software, std::string(drawing_override_variable) + "=software"};
        }
        if (*probe.override_value == "gpu") {
            return {Drawing::gpu, std::string(drawing_override_variable) + "=gpu"};
        }
        not_understood = std::string(drawing_override_variable) + "=\"" + *probe.override_value +
                         "\" is neither \"software\" nor \"gpu\"; ";
    }
    if (probe.mesa_forced_software) {
        return {Drawing::software, not_understood + "LIBGL_ALWAYS_SOFTWARE is set"};
    }
    const auto usable =
        std::find_if(probe.render_nodes.begin(), probe.render_nodes.end(), draws_in_hardware);
    if (usable != probe.render_nodes.end()) {
        return {Drawing::gpu, not_understood + "render node " + usable->name + " (" +
                                  (usable->kernel_driver.empty() ? std::string("driver unknown")
                                                                 : usable->kernel_driver) +
                                  ")"};
    }
    if (probe.render_nodes.empty()) {
        return {Drawing::software, not_understood + "no render node: OpenGL is software"};
    }
    return {Drawing::software,
            not_understood + "no render node this user can draw with: OpenGL is software"};
}

DrawingProbe probe_drawing(const std::filesystem::path& dev_dri,
                           const std::filesystem::path& sys_class_drm) {
    DrawingProbe probe;
    probe.override_value = environment(drawing_override_variable);
    probe.mesa_forced_software = is_true(environment("LIBGL_ALWAYS_SOFTWARE"));
    // Nothing here throws: a folder that cannot be read counts as holding no render node.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dev_dri, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with("renderD")) continue;
        RenderNode node{name, {}, ::access(entry->path().c_str(), R_OK | W_OK) == 0};
        std::error_code unknown;
        const auto driver =
            std::filesystem::read_symlink(sys_class_drm / name / "device" / "driver", unknown);
        if (!unknown) node.kernel_driver = driver.filename().string();
        probe.render_nodes.push_back(std::move(node));
    }
    // Listed in a stable order, so the log names the same node on every start.
    std::sort(probe.render_nodes.begin(), probe.render_nodes.end(),
              [](const RenderNode& a, const RenderNode& b) { return a.name < b.name; });
    return probe;
}

}  // namespace qyn::desktop::gtk
