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

#include <condition_variable>
#include <mutex>
#include <string>

#include "qyn/base/utc_time.hpp"
#include "qyn/base/workers.hpp"
#include "qyn/desktop/application.hpp"
#include "qyn/os/process.hpp"
#include "qyn/supervision/output_log.hpp"

namespace qyn {
namespace detail {

/// How long after a start the keeper for the next one is made ready: loading it right away
/// would take the processor from the server that is just loading. Its keeper starts the next
/// server itself when the server asks for a restart (the lifecycle's answer to that exit code
/// whenever the supervisor is not stopping, and a stop ends whatever it has started).
constexpr std::chrono::milliseconds spare_delay{10};

class Supervision {
   public:
    explicit Supervision(std::filesystem::path keeper)
        : job_(std::move(keeper), restart_exit_code) {}

    /// Feeds the event to the lifecycle table and carries out the actions it gives.
    void handle(LifecycleEvent event, LaunchPlan* handed_over = nullptr) {
        std::vector<LifecycleAction> actions;
        {
            std::lock_guard lock(core_lock_);
            LifecycleStep step = next_step(lifecycle_, event);
            lifecycle_ = step.next;
            actions = std::move(step.actions);
            for (const auto& action : actions) {
                // Storing belongs with the status check it depends on, under the lock.
                if (action.kind == LifecycleAction::Kind::store_plan)
                    plan_ = std::move(*handed_over);
            }
        }
        for (const auto& action : actions) perform(action);
    }

    void connect(desktop::App& app) {
        {
            std::lock_guard lock(core_lock_);
            // Set once, before any thread of the supervisor exists.
            if (app_ == nullptr) {
                app_ = &app;
                identifier_ = app.context().identifier;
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
    void perform(const LifecycleAction& action) {
        switch (action.kind) {
            case LifecycleAction::Kind::store_plan: break;  // done under the lock
            case LifecycleAction::Kind::start_child: run_start_attempt(); break;
            case LifecycleAction::Kind::schedule_retry: schedule_retry(action.delay_ms); break;
            case LifecycleAction::Kind::announce: announce(action.status); break;
            case LifecycleAction::Kind::end_tree: job_.end_all(); break;
            case LifecycleAction::Kind::release_ready_start: job_.release_spare(); break;
        }
    }

    void announce(SupervisorStatus status) {
        if (app_ == nullptr) return;
        try {
            app_->emit(server_status_event, nlohmann::json(std::string(to_text(status))));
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
        } else if (auto started = job_.start({plan.program, plan.args, plan.env, plan.working_dir});
                   !started) {
            failure = started.error();
        } else {
            child.emplace(std::move(started).value());
        }

        if (failure) {
            if (log) {
                append_output_line(log.value(),
                                   failure_banner(current_unix_seconds(), plan.program, *failure));
            }
            record_spawn_milestone(*milestones, failure);
            handle({LifecycleEvent::Kind::start_failed});
            return;
        }

        record_spawn_milestone(*milestones, std::nullopt);
        auto writer = std::make_shared<SharedOutputWriter>();
        if (log) writer->writer = OutputLogWriter::open(log.value());
        writer->writer.write_line(start_banner(current_unix_seconds(), plan.program));
        start_output_readers(threads_, std::move(child->stdout_pipe), std::move(child->stderr_pipe),
                             std::move(writer), milestones, job_.end_signal());
        if (log && child->assignment() != os::JobAssignment::assigned) {
            append_output_line(log.value(), child->assignment() == os::JobAssignment::no_job
                                                ? job_unavailable_note
                                                : job_assign_failed_note);
        }
        handle({LifecycleEvent::Kind::start_succeeded});
        watch(std::move(*child));
    }

    void watch(os::JobChild child) {
        auto watched = std::make_shared<os::JobChild>(std::move(child));
        if (threads_.start([this, watched] { follow(*watched); })) return;
        // No thread to watch it (stop has begun, or none can be made): end the child and
        // follow it here, where its end then counts as any other.
        watched->end();
        follow(*watched);
    }

    /// Makes the next start ready once the child has had a moment to load, then waits for the
    /// child's end, acts on it (which may start the next child on this very thread) and waits
    /// until the rest of its tree is gone, too.
    void follow(os::JobChild& child) {
        if (!child.ended_within(spare_delay)) job_.prepare_next_start(child);
        handle({LifecycleEvent::Kind::child_exited, child.wait_for_exit()});
        child.wait_until_gone();
    }

    // The core, behind the core lock.
    mutable std::mutex core_lock_;
    Lifecycle lifecycle_;
    LaunchPlan plan_;
    std::condition_variable retry_wake_;  // with the core lock: stop wakes sleeping retries

    MilestoneLog milestones_;  // locks itself
    os::ProcessJob job_;
    desktop::App* app_ = nullptr;
    std::string identifier_;
    std::mutex stop_lock_;
    Workers threads_;
};

}  // namespace detail

ServerSupervisor::ServerSupervisor() : ServerSupervisor(os::installed_server_keeper()) {}

ServerSupervisor::ServerSupervisor(std::filesystem::path keeper)
    : supervision_(std::make_unique<detail::Supervision>(std::move(keeper))) {}

ServerSupervisor::~ServerSupervisor() {
    stop();
}

void ServerSupervisor::hand_over_plan(LaunchPlan plan) {
    supervision_->handle({LifecycleEvent::Kind::plan_handed_over}, &plan);
}

void ServerSupervisor::connect(desktop::App& app) {
    supervision_->connect(app);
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
