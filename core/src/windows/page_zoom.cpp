#include "qyn/windows/page_zoom.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "qyn/os/files.hpp"
#include "qyn/os/known_folders.hpp"

namespace qyn {
namespace {

using nlohmann::json;

/// The levels kept for the role's windows; an empty object for a file that is missing or is
/// not one of ours.
json kept_levels(std::string_view identifier, Role role) {
    auto file = page_zoom_path(identifier, role);
    if (!file) return json::object();
    auto text = os::read_file(file.value());
    if (!text) return json::object();
    json levels = json::parse(text.value(), nullptr, false);
    return levels.is_object() ? levels : json::object();
}

}  // namespace

Result<std::filesystem::path> page_zoom_path(std::string_view identifier, Role role) {
    auto roaming = os::known_folder(os::KnownFolder::roaming_data);
    if (!roaming) return Failure{roaming.error()};
    return roaming.value() / identifier / ("page-zoom-" + std::string(to_text(role)) + ".json");
}

double load_page_zoom(std::string_view identifier, Role role, std::string_view label) {
    const json levels = kept_levels(identifier, role);
    const auto found = levels.find(label);
    if (found == levels.end() || !found->is_number()) return 1.0;
    const double level = found->get<double>();
    return std::isfinite(level) && level > 0 ? level : 1.0;
}

Status save_page_zoom(std::string_view identifier, Role role, std::string_view label,
                      double level) {
    auto file = page_zoom_path(identifier, role);
    if (!file) return Failure{file.error()};
    if (auto created = os::create_folders(file.value().parent_path()); !created) return created;
    json levels = kept_levels(identifier, role);
    levels[std::string(label)] = level;
    return os::replace_file(file.value(), levels.dump(2) + "\n");
}

void keep_page_zoom(desktop::App& app, Role role, desktop::WindowOptions& options) {
    const std::string identifier = app.context().identifier;
    options.zoom_level = load_page_zoom(identifier, role, options.label);
    options.on_zoom_changed = [identifier, role, label = options.label](double level) {
        if (auto saved = save_page_zoom(identifier, role, label, level); !saved) {
            // The page keeps its zoom for this run; only the next start will not know it.
            std::fprintf(stderr, "qyn: the page zoom could not be kept: %s\n",
                         saved.error().c_str());
        }
    };
}

}  // namespace qyn
