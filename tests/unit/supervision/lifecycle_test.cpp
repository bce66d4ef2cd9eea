// The supervisor's state and event table, row by row.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "qyn/supervision/lifecycle.hpp"

namespace qyn {

void PrintTo(const LifecycleAction& action, std::ostream* out) {
    static const char* const kinds[] = {"store_plan", "start_child", "schedule_retry",
                                        "announce",   "end_tree",    "release_ready_start"};
    *out << kinds[static_cast<int>(action.kind)];
    if (action.kind == LifecycleAction::Kind::announce) *out << " " << to_text(action.status);
    if (action.kind == LifecycleAction::Kind::schedule_retry) *out << " " << action.delay_ms;
}

void PrintTo(const Lifecycle& lifecycle, std::ostream* out) {
    *out << to_text(lifecycle.status) << " (" << lifecycle.backoff.attempt << ", "
         << lifecycle.backoff.delay_ms << " ms)" << (lifecycle.stopping ? " stopping" : "")
         << " streak " << lifecycle.restart_streak;
}

namespace {

using Status = SupervisorStatus;
using Event = LifecycleEvent::Kind;
using Action = LifecycleAction;

Lifecycle state(Status status, Backoff backoff = {}) {
    Lifecycle lifecycle;
    lifecycle.status = status;
    lifecycle.backoff = backoff;
    return lifecycle;
}
LifecycleEvent exited(std::optional<int> code) {
    return {Event::child_exited, code};
}
LifecycleEvent exited_after_listen(int code) {
    return {Event::child_exited, code, true};
}
/// After so many restarts in a row on the restart code without "listen" "ok".
Lifecycle streak(Lifecycle lifecycle, std::uint32_t restarts) {
    lifecycle.restart_streak = restarts;
    return lifecycle;
}
Action announce(Status status) {
    return {Action::Kind::announce, status};
}
Action retry_after(std::uint64_t delay_ms) {
    return {Action::Kind::schedule_retry, {}, delay_ms};
}
/// What entering back-off does: announce it, then schedule the retry.
std::vector<Action> backoff_announced(std::uint64_t delay_ms) {
    return {announce(Status::backoff), retry_after(delay_ms)};
}
Lifecycle after_stop(Lifecycle lifecycle) {
    lifecycle.stopping = true;
    return lifecycle;
}
const Action store_plan{Action::Kind::store_plan};
const Action start_child{Action::Kind::start_child};
const Action end_tree{Action::Kind::end_tree};
const Action release_ready_start{Action::Kind::release_ready_start};
const Action starting_announced = announce(Status::starting);

struct Row {
    std::string name;
    Lifecycle from;
    LifecycleEvent event;
    Lifecycle to;
    std::vector<Action> actions;

    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

class LifecycleTable : public ::testing::TestWithParam<Row> {};

TEST_P(LifecycleTable, GivesTheStateAndTheActions) {
    const Row& row = GetParam();
    const LifecycleStep step = next_step(row.from, row.event);
    EXPECT_EQ(step.next, row.to);
    EXPECT_EQ(step.actions, row.actions);
}

const Backoff first{1, 1000};
const Backoff third{3, 4000};
const Backoff fourth{4, 8000};
const Lifecycle not_started = state(Status::not_started);
const Lifecycle starting = state(Status::starting);
const Lifecycle running = state(Status::running);
const Lifecycle stopped = state(Status::stopped);
const Lifecycle backoff_1 = state(Status::backoff, first);
const Lifecycle backoff_3 = state(Status::backoff, third);
const Lifecycle backoff_4 = state(Status::backoff, fourth);
const Lifecycle running_after_3 = state(Status::running, third);  // the data stays, unused
const LifecycleEvent plan{Event::plan_handed_over};
const LifecycleEvent connect{Event::connect};
const LifecycleEvent started{Event::start_succeeded};
const LifecycleEvent failed{Event::start_failed};
const LifecycleEvent retry_due{Event::retry_due};
const LifecycleEvent stop{Event::stop};
const LifecycleEvent no_code = exited(std::nullopt);

const Row rows[] = {
    // The rows of the state and lifecycle table.
    {"plan_stored_before_the_start", not_started, plan, not_started, {store_plan}},
    {"connect_starts", not_started, connect, not_started, {start_child}},
    {"first_start_succeeds", not_started, started, running, {announce(Status::running)}},
    {"first_start_fails", not_started, failed, backoff_1, backoff_announced(1000)},
    {"exit_0_stops_for_good",
     running,
     exited(0),
     stopped,
     {announce(Status::stopped), release_ready_start}},
    {"exit_86_starts_at_once",
     running,
     exited(86),
     streak(starting, 1),
     {starting_announced, start_child}},
    // A server that asks for a restart at every start: five restarts at once, then the
    // back-off schedule, until one reaches "listen" "ok".
    {"exit_86_fifth_in_a_row_starts_at_once",
     streak(running, 4),
     exited(86),
     streak(starting, 5),
     {starting_announced, start_child}},
    {"exit_86_sixth_in_a_row_backs_off", streak(running, 5), exited(86), streak(backoff_1, 6),
     backoff_announced(1000)},
    {"exit_86_seventh_in_a_row_backs_off_further", streak(state(Status::running, first), 6),
     exited(86), streak(state(Status::backoff, {2, 2000}), 7), backoff_announced(2000)},
    {"exit_86_after_listen_starts_a_new_streak",
     streak(running, 9),
     exited_after_listen(86),
     streak(starting, 1),
     {starting_announced, start_child}},
    {"other_exit_ends_the_streak", streak(running, 5), exited(1), backoff_1,
     backoff_announced(1000)},
    {"start_keeps_the_streak",
     streak(backoff_1, 6),
     started,
     streak(state(Status::running, first), 6),
     {announce(Status::running)}},
    {"other_exit_backs_off", running, exited(1), backoff_1, backoff_announced(1000)},
    {"no_exit_code_backs_off", running, no_code, backoff_1, backoff_announced(1000)},
    {"immediate_start_succeeds", starting, started, running, {announce(Status::running)}},
    {"immediate_start_fails", starting, failed, backoff_1, backoff_announced(1000)},
    {"retry_due_starts", backoff_3, retry_due, backoff_3, {start_child}},
    {"retry_succeeds", backoff_3, started, running_after_3, {announce(Status::running)}},
    {"retry_fails_backs_off_further", backoff_3, failed, backoff_4, backoff_announced(8000)},
    {"stop_while_not_started", not_started, stop, after_stop(not_started), {end_tree}},
    {"stop_while_running", running, stop, after_stop(running), {end_tree}},
    {"stop_while_backing_off", backoff_3, stop, after_stop(backoff_3), {end_tree}},
    {"stop_again", after_stop(stopped), stop, after_stop(stopped), {end_tree}},
    {"connect_while_running", running, connect, running, {}},
    {"connect_while_backing_off", backoff_3, connect, backoff_3, {}},
    {"connect_while_stopped", stopped, connect, stopped, {}},
    {"plan_while_running_dropped", running, plan, running, {}},
    {"plan_while_backing_off_dropped", backoff_1, plan, backoff_1, {}},
    // After stop the status is still kept, but nothing starts and nothing is announced.
    {"connect_starts_nothing", after_stop(not_started), connect, after_stop(not_started), {}},
    {"retry_starts_nothing", after_stop(backoff_3), retry_due, after_stop(backoff_3), {}},
    {"end_recorded_silently", after_stop(running), no_code, after_stop(backoff_1), {}},
    {"exit_86_starts_nothing",
     after_stop(running),
     exited(86),
     streak(after_stop(starting), 1),
     {}},
    {"start_racing_stop_is_ended", after_stop(starting), started, after_stop(running), {end_tree}},
    {"failed_start_retries_nothing", after_stop(starting), failed, after_stop(backoff_1), {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, LifecycleTable, ::testing::ValuesIn(rows),
                         [](const auto& info) { return info.param.name; });

TEST(LifecycleBackoff, DoublesFromOneSecondUpToThirtySeconds) {
    Lifecycle lifecycle = state(Status::not_started);
    std::vector<std::uint64_t> delays;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const LifecycleStep step = next_step(lifecycle, {Event::start_failed});
        lifecycle = step.next;
        ASSERT_EQ(step.actions.size(), 2u);
        EXPECT_EQ(step.actions[1].delay_ms, lifecycle.backoff.delay_ms);
        EXPECT_EQ(lifecycle.backoff.attempt, static_cast<std::uint32_t>(attempt + 1));
        delays.push_back(lifecycle.backoff.delay_ms);
    }
    EXPECT_EQ(delays,
              (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    EXPECT_EQ(next_backoff(Status::backoff, 4000000000u).delay_ms, 30000u);
}

TEST(LifecycleBackoff, FollowsTheScheduleItIsGiven) {
    const BackoffSchedule schedule{50, 120};
    Lifecycle lifecycle = state(Status::running);
    lifecycle.schedule = schedule;
    std::vector<std::uint64_t> delays;
    for (const LifecycleEvent& event :
         {exited(1), LifecycleEvent{Event::start_failed}, LifecycleEvent{Event::start_failed}}) {
        const LifecycleStep step = next_step(lifecycle, event);
        lifecycle = step.next;
        EXPECT_EQ(step.actions, backoff_announced(lifecycle.backoff.delay_ms));
        delays.push_back(lifecycle.backoff.delay_ms);
    }
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{50, 100, 120}));
    EXPECT_EQ(lifecycle.schedule, schedule) << "the schedule stays with every step";

    // A server that asks for a restart at every start backs off on the same schedule.
    Lifecycle restarting = streak(state(Status::running), restarts_before_backoff);
    restarting.schedule = schedule;
    EXPECT_EQ(next_step(restarting, exited(restart_exit_code)).actions, backoff_announced(50));
}

}  // namespace
}  // namespace qyn
