#include "qyn/process/milestones.hpp"

#include <map>

#include "qyn/process/utf8.hpp"

namespace qyn {
namespace {

/// Reads the top-level members of one JSON object and nothing deeper. A SAX reader rather than
/// a document: the last of two equal keys must win with its own type, and a deeply nested value
/// in some unrelated member must cost nothing.
class TopLevelStrings : public nlohmann::json_sax<nlohmann::json> {
   public:
    /// Member name to its string value; nothing when the last value was not a string.
    std::map<std::string, std::optional<std::string>, std::less<>> members;
    bool is_object = false;

    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t) override { return value(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
    bool string(string_t& text) override { return value(std::move(text)); }
    bool binary(binary_t&) override { return value(std::nullopt); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) is_object = true;
        return enter();
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return depth_ == 0 ? false : enter(); }
    bool end_array() override { return leave(); }

    bool key(string_t& name) override {
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

   private:
    bool value(std::optional<std::string> text) {
        if (depth_ == 0) return false;  // a bare scalar is no object
        if (depth_ == 1) members[key_] = std::move(text);
        return true;
    }
    bool enter() {
        // A nested object or array stands for a non-string value of its member.
        if (depth_ == 1) members[key_] = std::nullopt;
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::string key_;
};

std::optional<std::string> shortened(std::optional<std::string> text) {
    if (text) text = std::string(shorten_utf8(*text, milestone_text_limit));
    return text;
}

}  // namespace

std::optional<BootMilestone> parse_milestone_line(std::string_view line) {
    // Ordinary output is by far the most common line: skip the parser unless the line can be
    // an object at all.
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || line[first] != '{') return std::nullopt;

    TopLevelStrings reader;
    const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader,
                                                  nlohmann::json::input_format_t::json, true);
    if (!parsed || !reader.is_object) return std::nullopt;
    const auto member = [&](std::string_view name) -> std::optional<std::string> {
        auto found = reader.members.find(name);
        return found == reader.members.end() ? std::nullopt : found->second;
    };
    if (member("qyn") != "boot") return std::nullopt;
    auto step = member("step");
    auto state = member("state");
    if (!step || !state) return std::nullopt;
    return BootMilestone{*shortened(std::move(step)), std::move(*state), shortened(member("error")),
                         shortened(member("detail"))};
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
        list.append({"spawn", "fail", std::string(shorten_utf8(*failure, milestone_text_limit)),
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
