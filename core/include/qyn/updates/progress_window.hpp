// The small window that counts the megabytes of an update while it downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qyn/desktop/application.hpp"

namespace qyn {

inline constexpr std::string_view progress_window_label = "update-progress";

/// Opens the window on the packaged progress page; nothing when it cannot be built.
std::shared_ptr<desktop::Window> open_progress_window(desktop::App& app);

/// Asks the window to close; does nothing without one, and ignores failures.
void close_progress_window(const std::shared_ptr<desktop::Window>& window);

/// The progress line: "3.4 of 52.0 MB" while the announced total holds, otherwise
/// "3.4 MB downloaded".
std::string progress_text(std::uint64_t received, std::optional<std::uint64_t> total);

/// Rewrites the progress line for one download. A repaint happens when the whole percentage
/// changes or 250 ms after the last one, so tiny chunks cost no flood of scripts.
class ProgressPainter {
   public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ProgressPainter(Clock now = &std::chrono::steady_clock::now);

    /// Counts a chunk and repaints the window (if any) when the throttle allows.
    void paint(desktop::Window* window, std::uint64_t chunk_length,
               std::optional<std::uint64_t> total);

    std::uint64_t received() const { return received_; }

   private:
    Clock now_;
    std::uint64_t received_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_paint_;
    std::optional<std::uint64_t> last_percent_;
};

}  // namespace qyn
