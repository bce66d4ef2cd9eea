#include "qyn/supervision/lifecycle.hpp"

#include <algorithm>

namespace qyn {

std::string_view to_text(SupervisorStatus status) {
    switch (status) {
        case SupervisorStatus::not_started: return "not-started";
        case SupervisorStatus::starting: return "starting";
        case SupervisorStatus::running: return "running";
        case SupervisorStatus::backoff: return "backoff";
        case SupervisorStatus::stopped: return "stopped";
    }
    return "not-started";
}

Backoff backoff_of(std::uint32_t attempt, const BackoffSchedule& schedule) {
    const std::uint32_t shift =
        std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 31);
    return {attempt, std::min(schedule.first_delay_ms << shift, schedule.longest_delay_ms)};
}

Backoff next_backoff(SupervisorStatus current, std::uint32_t current_attempt,
                     const BackoffSchedule& schedule) {
    return backoff_of(current == SupervisorStatus::backoff ? current_attempt + 1 : 1, schedule);
}

LifecycleStep next_step(const Lifecycle& current, const LifecycleEvent& event) {
    using Event = LifecycleEvent::Kind;
    using Action = LifecycleAction::Kind;
    LifecycleStep step{current, {}};
    Lifecycle& next = step.next;
    auto act = [&](LifecycleAction action) { step.actions.push_back(action); };
    // Once stopping, the application is on its way out: nobody listens, and nothing may start.
    auto announce = [&](SupervisorStatus status) {
        if (!current.stopping) act({Action::announce, status});
    };
    auto start_now = [&] {
        if (!current.stopping) act({Action::start_child});
    };
    auto enter_backoff = [&](Backoff backoff) {
        next.status = SupervisorStatus::backoff;
        next.backoff = backoff;
        announce(SupervisorStatus::backoff);
        if (!current.stopping) act({Action::schedule_retry, {}, next.backoff.delay_ms});
    };

    switch (event.kind) {
        case Event::plan_handed_over:
            if (current.status == SupervisorStatus::not_started) act({Action::store_plan});
            break;
        case Event::connect:
            if (current.status == SupervisorStatus::not_started) start_now();
            break;
        case Event::start_succeeded:
            next.status = SupervisorStatus::running;
            announce(SupervisorStatus::running);
            // A start that raced with stop: its child must not outlive the stop.
            if (current.stopping) act({Action::end_tree});
            break;
        case Event::start_failed:
            enter_backoff(next_backoff(current.status, current.backoff.attempt, current.schedule));
            break;
        case Event::child_exited:
            next.restart_streak = 0;
            if (event.exit_code == 0) {
                next.status = SupervisorStatus::stopped;
                announce(SupervisorStatus::stopped);
                act({Action::release_ready_start});
            } else if (event.exit_code == restart_exit_code) {
                // A server that reached "listen" "ok" starts a new streak.
                next.restart_streak = (event.reached_listen ? 0 : current.restart_streak) + 1;
                if (next.restart_streak <= restarts_before_backoff) {
                    next.status = SupervisorStatus::starting;
                    announce(SupervisorStatus::starting);
                    start_now();
                } else {
                    enter_backoff(backoff_of(next.restart_streak - restarts_before_backoff,
                                             current.schedule));
                }
            } else {
                enter_backoff(
                    next_backoff(current.status, current.backoff.attempt, current.schedule));
            }
            break;
        case Event::retry_due: start_now(); break;
        case Event::stop:
            next.stopping = true;
            act({Action::end_tree});
            break;
    }
    return step;
}

}  // namespace qyn
