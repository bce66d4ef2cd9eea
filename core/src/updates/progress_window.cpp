#include "qyn/updates/progress_window.hpp"

#include <cstdio>
#include <exception>
#include <limits>

namespace qyn {
namespace {

constexpr auto repaint_interval = std::chrono::milliseconds(250);
constexpr double bytes_per_megabyte = 1048576.0;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > largest - b ? largest : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > largest / b ? largest : a * b;
}

std::string megabytes(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / bytes_per_megabyte);
    return text;
}

// The page has no script of its own; the one-liner tests for the element so that a page
// without it is left alone. The text holds only digits, full stops, spaces and letters.
std::string paint_script(const std::string& text) {
    return "var e=document.getElementById(\"downloaded\");if(e)e.textContent=\"" + text + "\";";
}

}  // namespace

std::shared_ptr<desktop::Window> open_progress_window(desktop::App& app) {
    desktop::WindowOptions options;
    options.label = std::string(progress_window_label);
    options.url = std::string(desktop::asset_origin) + "/update-progress.html";
    options.title = "Downloading update\u2026";
    options.inner_size = {360, 150};
    options.menu = desktop::Menu{};  // none of its own, and not the application's either
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    options.always_on_top = true;
    options.centered = true;
    try {
        app.create_window(options);
        auto window = app.window(progress_window_label);
        return window && window->exists() ? window : nullptr;
    } catch (const std::exception&) {
        // No display, or the toolkit refused: the update goes on without a window.
        return nullptr;
    }
}

void close_progress_window(const std::shared_ptr<desktop::Window>& window) {
    if (!window) return;
    try {
        window->close();
    } catch (const std::exception&) {
        // Already closed by the user, or going away with the application: nothing to undo.
    }
}

std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (total && received <= *total) {
        return megabytes(received) + " of " + megabytes(*total) + " MB";
    }
    return megabytes(received) + " MB downloaded";
}

ProgressPainter::ProgressPainter(Clock now) : now_(std::move(now)) {}

void ProgressPainter::paint(desktop::Window* window, std::uint64_t chunk_length,
                            std::optional<std::uint64_t> total) {
    received_ = saturating_add(received_, chunk_length);
    if (window == nullptr) return;

    const auto now = now_();
    const bool time_is_up = !last_paint_ || now - *last_paint_ >= repaint_interval;
    std::optional<std::uint64_t> percent;
    if (total && *total > 0 && received_ <= *total) {
        percent = saturating_multiply(received_, 100) / *total;
    }
    const bool percent_changed = percent && (!last_percent_ || *percent != *last_percent_);
    if (!time_is_up && !percent_changed) return;

    last_paint_ = now;
    last_percent_ = percent;
    try {
        window->eval(paint_script(progress_text(received_, total)));
    } catch (const std::exception&) {
        // The window may have been closed by the user; the next paint tries again.
    }
}

}  // namespace qyn
