// The boot steps the server reports as JSON lines on its standard output, kept per start
// attempt for the start page's checklist.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyn {

/// One boot step the server (or the shell, for "spawn") reported.
struct BootMilestone {
    std::string step;
    std::string state;
    std::optional<std::string> error;
    std::optional<std::string> detail;

    bool operator==(const BootMilestone&) const = default;
};

/// The byte budget of step, error and detail.
inline constexpr std::size_t milestone_text_limit = 512;
/// The byte budget of state. Its values are short words; the budget is there so that a server
/// that sends a huge one cannot make every boot_milestones answer huge.
inline constexpr std::size_t milestone_state_limit = 4096;
/// An attempt keeps its first milestones only; later ones are dropped.
inline constexpr std::size_t milestones_per_attempt = 64;

/// The milestone a line of the server's standard output carries, already shortened; nothing
/// when the line is ordinary output. The whole line must be one JSON object (whitespace around
/// it allowed) with "qyn": "boot" and string "step" and "state"; "error" and "detail" count
/// only as strings; a repeated key counts with its last value. The escape of a lone surrogate
/// (Node.js writes one for a text it cut inside an emoji) reads as U+FFFD.
std::optional<BootMilestone> parse_milestone_line(std::string_view line);

/// Whether the line can be a milestone at all: its first byte other than whitespace opens an
/// object. Ordinary output is by far the most common line, and this is all it costs.
bool may_be_milestone_line(std::string_view line);

/// The milestones of one start attempt. The attempt's output reader keeps its own handle, so
/// a reader that outlives its attempt appends where nobody looks any more.
class MilestoneList {
   public:
    /// Appends while the list holds fewer than milestones_per_attempt.
    void append(BootMilestone milestone);
    std::vector<BootMilestone> snapshot() const;
    /// The newest milestone whose state is "fail".
    std::optional<BootMilestone> last_failure() const;

   private:
    mutable std::mutex lock_;
    std::vector<BootMilestone> milestones_;
};

/// Appends the milestone of a line to the list when the line is one.
void read_milestone_line(std::string_view line, MilestoneList& list);

/// The shell's own "spawn" milestone: "ok" without an error, or "fail" with one.
void record_spawn_milestone(MilestoneList& list, const std::optional<std::string>& failure);

/// The current attempt's list and the last failure of the attempt before it.
class MilestoneLog {
   public:
    MilestoneLog();
    /// Starts a new, empty list; the old list's newest failure becomes the previous failure.
    std::shared_ptr<MilestoneList> begin_attempt();
    /// The current list; the previous failure alone while the current list is empty.
    std::vector<BootMilestone> read() const;

   private:
    mutable std::mutex lock_;  // always taken before a list's own lock
    std::shared_ptr<MilestoneList> current_;
    std::optional<BootMilestone> previous_failure_;
};

/// The answer of boot_milestones: objects with "step", "state", "error", "detail" in this
/// order, absent values as null.
nlohmann::ordered_json milestones_to_json(const std::vector<BootMilestone>& milestones);

}  // namespace qyn
