// Starts the shop server, keeps it alive and ends its whole process tree with the shell.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/supervision/launch_plan.hpp"
#include "qyn/supervision/lifecycle.hpp"
#include "qyn/supervision/milestones.hpp"
#include "qyn/supervision/output_log.hpp"

namespace qyn::desktop {
class EventSink;
}

namespace qyn {

namespace detail {
class Supervision;
}

/// Event that carries every status change to the pages, as a JSON string.
inline constexpr std::string_view server_status_event = "shell://server-status";

/// The figures the supervisor works with: the shell runs on the defaults.
struct SupervisionPolicy {
    BackoffSchedule backoff;
    OutputLogPolicy output_log;
};

class ServerSupervisor {
   public:
    /// Holds the server's tree with the keeper installed beside the executables.
    explicit ServerSupervisor(SupervisionPolicy policy = {});
    /// With another keeper program; one that cannot be started leaves the server on its own.
    explicit ServerSupervisor(std::filesystem::path keeper, SupervisionPolicy policy = {});
    /// Stops: a supervisor that goes away takes its server with it.
    ~ServerSupervisor();
    ServerSupervisor(const ServerSupervisor&) = delete;
    ServerSupervisor& operator=(const ServerSupervisor&) = delete;

    /// Stores the plan while nothing was started yet; starts nothing.
    void hand_over_plan(LaunchPlan plan);
    /// Runs the first start attempt if none was made yet, on the caller's thread; otherwise
    /// does nothing. The sink receives the status events and must outlive stop() (the exit
    /// hook calls it); the application's identifier names the output log.
    void connect(desktop::EventSink& status_events, const std::string& identifier);
    SupervisorStatus status() const;
    /// The back-off data while the status is "backoff".
    std::optional<Backoff> backoff() const;
    std::vector<BootMilestone> boot_milestones() const;
    /// Ends every process the server ever started, however it daemonised, and returns once
    /// they are gone and no thread of the supervisor runs any more (none can touch the app
    /// afterwards, not even with a status event it had begun). No attempt starts afterwards.
    /// Safe to call more than once, from any thread but the supervisor's own.
    void stop();

   private:
    std::unique_ptr<detail::Supervision> supervision_;
};

}  // namespace qyn
