// The supervisor as a state machine:
//
//   not-started --connect, created-------------------> running
//   not-started --connect, creation failed-----------> backoff(1)
//   running     --exit 0-----------------------------> stopped (final)
//   running     --exit 86----------------------------> starting --attempt at once--> ...
//   running     --other exit, signal, failed wait----> backoff(1)
//   starting    --created / failed-------------------> running / backoff(1)
//   backoff(n)  --retry after the delay: created-----> running
//   backoff(n)  --retry after the delay: failed------> backoff(n + 1)
//   any         --stop-------------------------------> unchanged, but nothing starts again
//
// Threads: the caller's (connect, stop), one exit watcher per child, one sleeping thread per
// scheduled retry and the child's two output readers. Each holds the shared state by its own
// reference; none is joined. The core lock is only held for short reads and updates, never
// together with the milestone log's lock and never across a process start, a wait, a sleep,
// the log or an event.
#include "qyn/supervision/supervisor.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "qyn/base/utc_time.hpp"
#include "qyn/desktop/application.hpp"
#include "qyn/os/process.hpp"
#include "qyn/supervision/output_log.hpp"

namespace qyn {

namespace detail {

struct SupervisorState {
    // The core, behind the core lock.
    mutable std::mutex core_lock;
    SupervisorStatus status = SupervisorStatus::not_started;
    Backoff backoff;
    std::optional<pid_t> recorded_pid;  // from the start's success until its watcher saw the end
    std::optional<pid_t> child;         // the child still to be waited for, taken by its watcher
    LaunchPlan plan;

    MilestoneLog milestones;  // locks itself

    std::atomic<bool> stop_requested{false};
    // Lets stop wake retries that are sleeping, so that they end now rather than in 30 s.
    std::mutex sleep_lock;
    std::condition_variable sleep_wake;

    // Set once, by the first connect, before any thread of the supervisor exists.
    desktop::App* app = nullptr;
    std::string identifier;
};

}  // namespace detail

namespace {

using State = detail::SupervisorState;
using Shared = std::shared_ptr<State>;

void run_start_attempt(const Shared& shared);

void announce(State& shared, SupervisorStatus status) {
    // After stop the application is on its way out: nobody listens, and the app may be gone.
    if (shared.stop_requested.load() || shared.app == nullptr) return;
    try {
        shared.app->emit(server_status_event, nlohmann::json(std::string(to_text(status))));
    } catch (...) {
        // An event that cannot be delivered changes nothing.
    }
}

/// Enters back-off; the caller holds the core lock, then announces and schedules the retry.
Backoff enter_backoff_locked(State& shared) {
    shared.backoff = next_backoff(shared.status, shared.backoff.attempt);
    shared.status = SupervisorStatus::backoff;
    return shared.backoff;
}

void schedule_retry(const Shared& shared, std::uint64_t delay_ms) {
    try {
        std::thread([shared, delay_ms] {
            {
                std::unique_lock lock(shared->sleep_lock);
                shared->sleep_wake.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                            [&] { return shared->stop_requested.load(); });
            }
            run_start_attempt(shared);
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread there is no retry; the status stays "backoff".
    }
}

void watch_child(const Shared& shared) {
    std::optional<pid_t> child;
    {
        std::lock_guard lock(shared->core_lock);
        child = std::exchange(shared->child, std::nullopt);
    }
    std::optional<int> exit_code;
    if (child) exit_code = os::wait_for_exit(*child);
    os::reap_job_orphans();

    SupervisorStatus next;
    std::uint64_t delay_ms = 0;
    {
        std::lock_guard lock(shared->core_lock);
        shared->recorded_pid.reset();
        if (exit_code == 0) {
            shared->status = next = SupervisorStatus::stopped;
        } else if (exit_code == restart_exit_code) {
            shared->status = next = SupervisorStatus::starting;
        } else {
            delay_ms = enter_backoff_locked(*shared).delay_ms;
            next = SupervisorStatus::backoff;
        }
    }
    announce(*shared, next);
    if (next == SupervisorStatus::starting) run_start_attempt(shared);
    if (next == SupervisorStatus::backoff) schedule_retry(shared, delay_ms);
}

os::ProcessSpec process_spec(const LaunchPlan& plan) {
    return {plan.program, plan.args, plan.env, plan.working_dir};
}

void run_start_attempt(const Shared& shared) {
    if (shared->stop_requested.load()) return;
    LaunchPlan plan;
    {
        std::lock_guard lock(shared->core_lock);
        plan = shared->plan;
    }
    const std::shared_ptr<MilestoneList> milestones = shared->milestones.begin_attempt();
    const auto log = output_log_path(shared->identifier);

    std::optional<std::string> failure;
    std::optional<os::ChildProcess> child;
    if (plan.program.empty()) {
        failure = "no server launch plan";
    } else if (plan.working_dir && plan.working_dir->empty()) {
        failure = "data directory could not be resolved";
    } else if (auto started = os::start_process(process_spec(plan)); !started) {
        failure = started.error();
    } else {
        child = std::move(started).value();
    }

    if (failure) {
        if (log) {
            append_output_line(log.value(),
                               failure_banner(current_unix_seconds(), plan.program, *failure));
        }
        record_spawn_milestone(*milestones, failure);
        Backoff backoff;
        {
            std::lock_guard lock(shared->core_lock);
            backoff = enter_backoff_locked(*shared);
        }
        announce(*shared, SupervisorStatus::backoff);
        schedule_retry(shared, backoff.delay_ms);
        return;
    }

    record_spawn_milestone(*milestones, std::nullopt);
    const os::JobAssignment assignment = os::assign_to_job(child->pid);
    auto writer = std::make_shared<SharedOutputWriter>();
    if (log) writer->writer = OutputLogWriter::open(log.value());
    writer->writer.write_line(start_banner(current_unix_seconds(), plan.program));
    start_output_readers(std::move(child->stdout_pipe), std::move(child->stderr_pipe),
                         std::move(writer), milestones);
    if (log && assignment != os::JobAssignment::assigned) {
        append_output_line(log.value(), assignment == os::JobAssignment::no_job
                                            ? job_unavailable_note
                                            : job_assign_failed_note);
    }
    {
        std::lock_guard lock(shared->core_lock);
        shared->recorded_pid = child->pid;
        shared->child = child->pid;
        shared->status = SupervisorStatus::running;
    }
    // A stop that ran since this attempt's own check did not see this child: end it here
    // rather than leave it to the end of the shell.
    if (shared->stop_requested.load()) os::end_process_tree(child->pid, stop_bound);
    announce(*shared, SupervisorStatus::running);
    try {
        std::thread(watch_child, shared).detach();
    } catch (const std::system_error&) {
        // Without a watcher the child's end goes unseen; stop still ends its tree.
    }
}

}  // namespace

ServerSupervisor::ServerSupervisor() : shared_(std::make_shared<State>()) {}

ServerSupervisor::~ServerSupervisor() {
    stop();
}

void ServerSupervisor::hand_over_plan(LaunchPlan plan) {
    std::lock_guard lock(shared_->core_lock);
    if (shared_->status == SupervisorStatus::not_started) shared_->plan = std::move(plan);
}

void ServerSupervisor::connect(desktop::App& app) {
    {
        std::lock_guard lock(shared_->core_lock);
        if (shared_->status != SupervisorStatus::not_started) return;
        if (shared_->app == nullptr) {
            shared_->app = &app;
            shared_->identifier = app.context().identifier;
        }
    }
    run_start_attempt(shared_);
}

SupervisorStatus ServerSupervisor::status() const {
    std::lock_guard lock(shared_->core_lock);
    return shared_->status;
}

std::optional<Backoff> ServerSupervisor::backoff() const {
    std::lock_guard lock(shared_->core_lock);
    if (shared_->status != SupervisorStatus::backoff) return std::nullopt;
    return shared_->backoff;
}

std::vector<BootMilestone> ServerSupervisor::boot_milestones() const {
    return shared_->milestones.read();
}

void ServerSupervisor::stop() {
    shared_->stop_requested.exchange(true);
    { std::lock_guard lock(shared_->sleep_lock); }
    shared_->sleep_wake.notify_all();
    std::optional<pid_t> recorded;
    {
        std::lock_guard lock(shared_->core_lock);
        recorded = shared_->recorded_pid;
    }
    if (recorded) os::end_process_tree(*recorded, stop_bound);
    os::reap_job_orphans();
}

}  // namespace qyn
