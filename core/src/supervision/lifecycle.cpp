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

Backoff next_backoff(SupervisorStatus current, std::uint32_t current_attempt) {
    constexpr std::uint64_t first_delay_ms = 1000;
    constexpr std::uint64_t longest_delay_ms = 30000;
    const std::uint32_t attempt = current == SupervisorStatus::backoff ? current_attempt + 1 : 1;
    const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 31);
    return {attempt, std::min(first_delay_ms << shift, longest_delay_ms)};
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
    auto enter_backoff = [&] {
        next.status = SupervisorStatus::backoff;
        next.backoff = next_backoff(current.status, current.backoff.attempt);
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
        case Event::start_failed: enter_backoff(); break;
        case Event::child_exited:
            if (event.exit_code == 0) {
                next.status = SupervisorStatus::stopped;
                announce(SupervisorStatus::stopped);
                act({Action::release_ready_start});
            } else if (event.exit_code == restart_exit_code) {
                next.status = SupervisorStatus::starting;
                announce(SupervisorStatus::starting);
                start_now();
            } else {
                enter_backoff();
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
