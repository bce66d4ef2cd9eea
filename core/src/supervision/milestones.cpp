#include "qyn/supervision/milestones.hpp"

#include "qyn/base/json_top_level.hpp"
#include "qyn/base/utf8.hpp"

namespace qyn {
namespace {

std::optional<std::string> shortened(std::optional<std::string> text,
                                     std::size_t limit = milestone_text_limit) {
    if (text) text = std::string(shorten_utf8(*text, limit));
    return text;
}

}  // namespace

std::optional<BootMilestone> parse_milestone_line(std::string_view line) {
    if (!may_be_milestone_line(line)) return std::nullopt;

    const auto repaired = replace_lone_surrogate_escapes(line);
    auto top = read_top_level_json(repaired ? std::string_view(*repaired) : line);
    if (!top || !top->value.is_object()) return std::nullopt;
    const nlohmann::json& object = top->value;
    // A value of another type counts as if the key were absent.
    const auto member = [&](std::string_view name) -> std::optional<std::string> {
        auto found = object.find(name);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (member("qyn") != "boot") return std::nullopt;
    auto step = member("step");
    auto state = member("state");
    if (!step || !state) return std::nullopt;
    return BootMilestone{*shortened(std::move(step)),
                         *shortened(std::move(state), milestone_state_limit),
                         shortened(member("error")), shortened(member("detail"))};
}

bool may_be_milestone_line(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && line[first] == '{';
}

void MilestoneList::append(BootMilestone milestone) {
    std::lock_guard lock(lock_);
    if (milestones_.size() < milestones_per_attempt) milestones_.push_back(std::move(milestone));
}

std::vector<BootMilestone> MilestoneList::snapshot() const {
    std::lock_guard lock(lock_);
    return milestones_;
}

std::optional<BootMilestone> MilestoneList::last_failure() const {
    std::lock_guard lock(lock_);
    for (auto it = milestones_.rbegin(); it != milestones_.rend(); ++it) {
        if (it->state == "fail") return *it;
    }
    return std::nullopt;
}

void read_milestone_line(std::string_view line, MilestoneList& list) {
    if (auto milestone = parse_milestone_line(line)) list.append(std::move(*milestone));
}

void record_spawn_milestone(MilestoneList& list, const std::optional<std::string>& failure) {
    if (failure) {
        // The error may name a path, which need not be UTF-8: shortening alone would cut the
        // text at its first such byte.
        list.append({"spawn", "fail",
                     std::string(shorten_utf8(decode_utf8_lossy(*failure), milestone_text_limit)),
                     std::nullopt});
    } else {
        list.append({"spawn", "ok", std::nullopt, std::nullopt});
    }
}

MilestoneLog::MilestoneLog() : current_(std::make_shared<MilestoneList>()) {}

std::shared_ptr<MilestoneList> MilestoneLog::begin_attempt() {
    std::lock_guard lock(lock_);
    previous_failure_ = current_->last_failure();
    current_ = std::make_shared<MilestoneList>();
    return current_;
}

std::vector<BootMilestone> MilestoneLog::read() const {
    std::lock_guard lock(lock_);
    auto milestones = current_->snapshot();
    if (milestones.empty() && previous_failure_) milestones.push_back(*previous_failure_);
    return milestones;
}

nlohmann::ordered_json milestones_to_json(const std::vector<BootMilestone>& milestones) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    auto result = nlohmann::ordered_json::array();
    for (const auto& milestone : milestones) {
        nlohmann::ordered_json entry;
        entry["step"] = milestone.step;
        entry["state"] = milestone.state;
        entry["error"] = text_or_null(milestone.error);
        entry["detail"] = text_or_null(milestone.detail);
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace qyn
