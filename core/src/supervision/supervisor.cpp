// The supervisor carries out what its lifecycle table (lifecycle.cpp) decides, with real
// processes, the output log and the status events.
//
// Threads: the caller's (connect, stop), one watcher per child, one sleeping thread per
// scheduled retry and the child's two output readers. All but the caller's run in the
// supervisor's own worker set, which stop joins: stop is also called from the update flow's
// thread, itself a worker of the application's set, so only a set of the supervisor's own can
// be joined there. The core lock is only held for short reads and updates, never together with
// the milestone log's lock and never across a process start, a wait, the log or an event.
#include "qyn/supervision/supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "qyn/base/system.hpp"
#include "qyn/base/utc_time.hpp"
#include "qyn/base/workers.hpp"
#include "qyn/desktop/event_sink.hpp"
#include "qyn/os/process.hpp"
#include "qyn/supervision/output_log.hpp"

namespace qyn {
namespace detail {

/// How long after a start the keeper for the next one is made ready: loading it right away
/// would take the processor from the server that is just loading. Its keeper starts the next
/// server itself when the server asks for a restart, if the lifecycle table would restart it
/// at once (and a stop ends whatever it has started). A server whose run before ended within
/// this delay gets the spare at once instead: it is likely to end as quickly, before a spare
/// made after the delay would exist, and its restart would then wait for a keeper to load.
constexpr std::chrono::milliseconds spare_delay{10};

/// How many starts a server whose runs end at once gets ready. The restarts they serve follow
/// one another from keeper to keeper; meanwhile the shell logs and reports each run, and makes
/// a spare for the start after them.
constexpr std::size_t starts_ahead_when_hurried = 3;

/// How long a server's end waits for its last lines to be logged: another process of its tree
/// may go on writing, and the next start must not wait for that.
constexpr std::chrono::milliseconds drain_limit{1000};

/// What a start attempt's server run leaves for its watcher.
struct Run {
    std::chrono::steady_clock::time_point started;
    os::JobChild child;
    std::shared_ptr<SharedOutputWriter> writer;
    std::shared_ptr<OutputReaders> readers;
    std::shared_ptr<MilestoneList> milestones;
};

bool reached_listen(const MilestoneList& milestones) {
    const auto list = milestones.snapshot();
    return std::any_of(list.begin(), list.end(), [](const BootMilestone& milestone) {
        return milestone.step == "listen" && milestone.state == "ok";
    });
}

bool starts_at_once(const std::vector<LifecycleAction>& actions) {
    return std::any_of(actions.begin(), actions.end(), [](const LifecycleAction& action) {
        return action.kind == LifecycleAction::Kind::start_child;
    });
}

/// What the end banner says the supervisor does next, as the table decided it.
std::string next_after_end(const std::vector<LifecycleAction>& actions) {
    if (starts_at_once(actions)) return "restart at once";
    for (const auto& action : actions) {
        if (action.kind == LifecycleAction::Kind::schedule_retry) {
            return "back-off " + std::to_string(action.delay_ms) + " ms";
        }
    }
    return "stopped";
}

class Supervision {
   public:
    Supervision(std::filesystem::path keeper, const SupervisionPolicy& policy)
        : job_(std::move(keeper)), output_log_policy_(policy.output_log) {
        lifecycle_.schedule = policy.backoff;
    }

    /// Feeds the event to the lifecycle table and carries out the actions it gives.
    void handle(LifecycleEvent event, LaunchPlan* handed_over = nullptr) {
        perform_all(decide(event, handed_over));
    }

    void connect(desktop::EventSink& status_events, const std::string& identifier) {
        {
            std::lock_guard lock(core_lock_);
            // Set once, before any thread of the supervisor exists.
            if (status_events_ == nullptr) {
                status_events_ = &status_events;
                identifier_ = identifier;
            }
        }
        handle({LifecycleEvent::Kind::connect});
    }

    Lifecycle lifecycle() const {
        std::lock_guard lock(core_lock_);
        return lifecycle_;
    }

    std::vector<BootMilestone> boot_milestones() const { return milestones_.read(); }

    void stop() {
        // A second caller returns only once the first one's stop is complete.
        std::lock_guard serial(stop_lock_);
        handle({LifecycleEvent::Kind::stop});
        retry_wake_.notify_all();  // the flag is set under the core lock the sleepers wait with
        threads_.close_and_join();
    }

   private:
    /// Feeds the event to the lifecycle table: the actions to carry out.
    std::vector<LifecycleAction> decide(LifecycleEvent event, LaunchPlan* handed_over = nullptr) {
        std::lock_guard lock(core_lock_);
        LifecycleStep step = next_step(lifecycle_, event);
        lifecycle_ = step.next;
        for (const auto& action : step.actions) {
            // Storing belongs with the status check it depends on, under the lock.
            if (action.kind == LifecycleAction::Kind::store_plan) plan_ = std::move(*handed_over);
        }
        return std::move(step.actions);
    }

    void perform_all(const std::vector<LifecycleAction>& actions) {
        for (const auto& action : actions) perform(action);
    }

    /// How many restarts in a row, from the running server's end on, the table would make at
    /// once, up to the limit, if each server exited with the restart code before it reached
    /// "listen" (the worst case: such runs count towards the back-off). Only these may be
    /// started by the keepers themselves.
    std::size_t restarts_decided_ahead(std::size_t limit) const {
        std::lock_guard lock(core_lock_);
        Lifecycle state = lifecycle_;
        std::size_t decided = 0;
        for (; decided < limit; ++decided) {
            LifecycleStep exit =
                next_step(state, {LifecycleEvent::Kind::child_exited, restart_exit_code, false});
            if (!starts_at_once(exit.actions)) break;
            state = next_step(exit.next, {LifecycleEvent::Kind::start_succeeded}).next;
        }
        return decided;
    }

    /// Makes the starts after the run ready, handing down those the table has decided.
    void prepare_next_starts(const Run& run, std::size_t ahead) {
        job_.prepare_next_start(run.child, ahead,
                                {restart_exit_code, restarts_decided_ahead(ahead)});
    }

    void perform(const LifecycleAction& action) {
        switch (action.kind) {
            case LifecycleAction::Kind::store_plan: break;  // done under the lock
            case LifecycleAction::Kind::start_child: run_start_attempt(); break;
            case LifecycleAction::Kind::schedule_retry: schedule_retry(action.delay_ms); break;
            case LifecycleAction::Kind::announce: announce(action.status); break;
            case LifecycleAction::Kind::end_tree: job_.end_all(); break;
            case LifecycleAction::Kind::release_ready_start: job_.release_starts_beyond(0); break;
        }
    }

    void announce(SupervisorStatus status) {
        if (status_events_ == nullptr) return;
        try {
            status_events_->emit(server_status_event, nlohmann::json(std::string(to_text(status))));
        } catch (...) {
            // An event that cannot be delivered changes nothing.
        }
    }

    void schedule_retry(std::uint64_t delay_ms) {
        // Without a thread there is no retry; the status stays "backoff".
        threads_.start([this, delay_ms] {
            {
                std::unique_lock lock(core_lock_);
                retry_wake_.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                     [&] { return lifecycle_.stopping; });
            }
            handle({LifecycleEvent::Kind::retry_due});
        });
    }

    void run_start_attempt() {
        LaunchPlan plan;
        {
            std::lock_guard lock(core_lock_);
            if (lifecycle_.stopping) return;
            plan = plan_;
        }
        const std::shared_ptr<MilestoneList> milestones = milestones_.begin_attempt();
        const auto log = output_log_path(identifier_);

        std::optional<std::string> failure;
        std::optional<os::JobChild> child;
        if (plan.program.empty()) {
            failure = "no server launch plan";
        } else if (plan.working_dir && plan.working_dir->empty()) {
            failure = "data directory could not be resolved";
        } else if (auto made = make_working_folder(plan)) {
            failure = std::move(made);
        } else if (auto started = job_.start({plan.program, plan.args, plan.env, plan.working_dir,
                                              plan.make_working_dir});
                   !started) {
            failure = started.error();
        } else {
            child.emplace(std::move(started).value());
        }
        const auto started_at = std::chrono::steady_clock::now();

        if (failure) {
            if (log) {
                append_output_line(log.value(),
                                   failure_banner(current_unix_seconds(), plan.program, *failure),
                                   output_log_policy_);
            }
            record_spawn_milestone(*milestones, failure);
            handle({LifecycleEvent::Kind::start_failed});
            return;
        }

        record_spawn_milestone(*milestones, std::nullopt);
        auto writer = std::make_shared<SharedOutputWriter>();
        if (log) writer->writer = OutputLogWriter::open(log.value(), output_log_policy_);
        writer->writer.write_line(start_banner(current_unix_seconds(), plan.program));
        auto readers = start_output_readers(threads_, std::move(child->stdout_pipe),
                                            std::move(child->stderr_pipe), writer, milestones,
                                            &job_.end_signal());
        if (log && child->assignment() != os::JobAssignment::assigned) {
            append_output_line(log.value(),
                               child->assignment() == os::JobAssignment::no_job
                                   ? job_unavailable_note
                                   : job_assign_failed_note,
                               output_log_policy_);
        }
        handle({LifecycleEvent::Kind::start_succeeded});
        watch(std::make_shared<Run>(
            Run{started_at, std::move(*child), std::move(writer), std::move(readers), milestones}));
    }

    /// The data folder of a bundled server is made again at each start: somebody may have
    /// deleted it while the shell runs. The failure text, if it cannot be made.
    static std::optional<std::string> make_working_folder(const LaunchPlan& plan) {
        if (!plan.make_working_dir || !plan.working_dir) return std::nullopt;
        std::error_code error;
        std::filesystem::create_directories(*plan.working_dir, error);
        if (!error) return std::nullopt;
        return "making the working folder " + *plan.working_dir + ": " + error_text(error.value());
    }

    void watch(std::shared_ptr<Run> run) {
        if (threads_.start([this, run] { follow(*run); })) return;
        // No thread to watch it (stop has begun, or none can be made): end the child and
        // follow it here, where its end then counts as any other.
        run->child.end();
        follow(*run);
    }

    /// Makes the next start ready once the child has had a moment to load, then waits for the
    /// child's end, logs it after the child's last lines, acts on it (which may start the next
    /// child on this very thread) and waits until the rest of its tree is gone, too.
    void follow(Run& run) {
        // A server whose runs end at once gets several starts ready at once, linked from keeper
        // to keeper: its runs end faster than the shell can follow each one, let alone load a
        // spare for it. A run that lasts needs one start ahead, made once it has loaded; the
        // further ones made for runs before it are given up. The shell may have seen the run
        // before end at once or not, depending on how quickly it followed.
        const bool hurried = last_run_ended_at_once_;
        if (hurried) prepare_next_starts(run, starts_ahead_when_hurried);
        if (!run.child.ended_within(spare_delay)) {
            if (!hurried) prepare_next_starts(run, 1);
            job_.release_starts_beyond(1);
        }
        const os::ChildEnd end = run.child.wait_for_exit();
        // One watcher at a time: the next run's watcher starts from this one.
        last_run_ended_at_once_ = std::chrono::steady_clock::now() - run.started < spare_delay;
        run.readers->wait_until_drained(drain_limit);
        const auto actions = decide(
            {LifecycleEvent::Kind::child_exited, end.exit_code, reached_listen(*run.milestones)});
        {
            std::lock_guard lock(run.writer->lock);
            run.writer->writer.write_line(end_banner(current_unix_seconds(), end.exit_code,
                                                     end.signal, next_after_end(actions)));
        }
        // Waiting out a back-off, or stopped: the further starts made ready for a hurried
        // server would only wait as well.
        if (!starts_at_once(actions)) job_.release_starts_beyond(1);
        perform_all(actions);
        run.child.wait_until_gone();
    }

    // The core, behind the core lock.
    mutable std::mutex core_lock_;
    Lifecycle lifecycle_;
    LaunchPlan plan_;
    std::condition_variable retry_wake_;  // with the core lock: stop wakes sleeping retries

    MilestoneLog milestones_;  // locks itself
    os::ProcessJob job_;
    desktop::EventSink* status_events_ = nullptr;
    std::string identifier_;
    const OutputLogPolicy output_log_policy_;  // for every writer of the log
    std::mutex stop_lock_;
    std::atomic<bool> last_run_ended_at_once_{false};
    Workers threads_;
};

}  // namespace detail

ServerSupervisor::ServerSupervisor(SupervisionPolicy policy)
    : ServerSupervisor(os::installed_server_keeper(), std::move(policy)) {}

ServerSupervisor::ServerSupervisor(std::filesystem::path keeper, SupervisionPolicy policy)
    : supervision_(std::make_unique<detail::Supervision>(std::move(keeper), policy)) {}

ServerSupervisor::~ServerSupervisor() {
    stop();
}

void ServerSupervisor::hand_over_plan(LaunchPlan plan) {
    supervision_->handle({LifecycleEvent::Kind::plan_handed_over}, &plan);
}

void ServerSupervisor::connect(desktop::EventSink& status_events, const std::string& identifier) {
    supervision_->connect(status_events, identifier);
}

SupervisorStatus ServerSupervisor::status() const {
    return supervision_->lifecycle().status;
}

std::optional<Backoff> ServerSupervisor::backoff() const {
    const Lifecycle lifecycle = supervision_->lifecycle();
    if (lifecycle.status != SupervisorStatus::backoff) return std::nullopt;
    return lifecycle.backoff;
}

std::vector<BootMilestone> ServerSupervisor::boot_milestones() const {
    return supervision_->boot_milestones();
}

void ServerSupervisor::stop() {
    supervision_->stop();
}

}  // namespace qyn
