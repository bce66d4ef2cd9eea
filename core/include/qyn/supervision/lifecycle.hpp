// The supervisor's lifecycle as a table: from a state and an event to the next state and the
// actions that follow. It decides and does nothing; the supervisor feeds it every event under
// its core lock and carries the actions out afterwards, in their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qyn {

enum class SupervisorStatus { not_started, starting, running, backoff, stopped };

std::string_view to_text(SupervisorStatus status);

/// The exit code with which the server asks to be started again at once.
inline constexpr int restart_exit_code = 86;
/// Restarts in a row on the restart code, none of whose servers reached "listen" "ok", that
/// happen at once; the ones after follow the back-off schedule, so that a server that asks for
/// a restart at every start does not hold a core and push the log's archives out.
inline constexpr std::uint32_t restarts_before_backoff = 5;

/// The back-off of a status "backoff": which consecutive failed attempt, and the delay.
struct Backoff {
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;

    bool operator==(const Backoff&) const = default;
};

/// The delays of the back-off: the first, doubled per attempt after the first, up to the
/// longest. The shell runs on the defaults; a shorter schedule spares a test that does not check
/// the figures themselves the real seconds-long waits.
struct BackoffSchedule {
    std::uint64_t first_delay_ms = 1000;
    std::uint64_t longest_delay_ms = 30000;

    bool operator==(const BackoffSchedule&) const = default;
};

/// The back-off of an attempt on the schedule.
Backoff backoff_of(std::uint32_t attempt, const BackoffSchedule& schedule = {});
/// The back-off that follows a failure: attempt 1 after anything but back-off, one more after
/// back-off.
Backoff next_backoff(SupervisorStatus current, std::uint32_t current_attempt,
                     const BackoffSchedule& schedule = {});

struct Lifecycle {
    SupervisorStatus status = SupervisorStatus::not_started;
    Backoff backoff;  // while the status is "backoff"
    /// Set by stop, never cleared: nothing starts and nothing is announced any more.
    bool stopping = false;
    /// Restarts in a row on the restart code whose servers never reached "listen" "ok".
    std::uint32_t restart_streak = 0;
    /// The delays of every back-off: set before the first event, never changed.
    BackoffSchedule schedule;

    bool operator==(const Lifecycle&) const = default;
};

struct LifecycleEvent {
    enum class Kind {
        plan_handed_over,
        connect,
        start_succeeded,  // a start attempt created the child
        start_failed,     // a start attempt failed before any child existed
        child_exited,
        retry_due,  // the delay of a scheduled retry has passed
        stop,
    };
    Kind kind;
    /// child_exited: the code of a normal exit; none after a signal or a failed wait.
    std::optional<int> exit_code = std::nullopt;
    /// child_exited: the server had reported the milestone "listen" "ok".
    bool reached_listen = false;
};

struct LifecycleAction {
    enum class Kind {
        store_plan,           // the handed-over plan replaces the stored one
        start_child,          // run a start attempt now, on this thread
        schedule_retry,       // run the event retry_due after delay_ms
        announce,             // send the status event with status
        end_tree,             // end the process tree of every child, now and for any later start
        release_ready_start,  // nothing starts again: give up what was made ready for a start
    };
    Kind kind;
    SupervisorStatus status = SupervisorStatus::not_started;
    std::uint64_t delay_ms = 0;

    bool operator==(const LifecycleAction&) const = default;
};

struct LifecycleStep {
    Lifecycle next;
    std::vector<LifecycleAction> actions;
};

LifecycleStep next_step(const Lifecycle& current, const LifecycleEvent& event);

}  // namespace qyn
