// Starts the shop server, keeps it alive and ends its whole process tree with the shell.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyn/supervision/launch_plan.hpp"
#include "qyn/supervision/lifecycle.hpp"
#include "qyn/supervision/milestones.hpp"

namespace qyn::desktop {
class App;
}

namespace qyn {

namespace detail {
struct SupervisorState;
}

/// Event that carries every status change to the pages, as a JSON string.
inline constexpr std::string_view server_status_event = "shell://server-status";

/// How long stop waits for the server's processes to be gone.
inline constexpr std::chrono::milliseconds stop_bound{5000};

class ServerSupervisor {
   public:
    ServerSupervisor();
    /// Stops: a supervisor that goes away takes its server with it.
    ~ServerSupervisor();
    ServerSupervisor(const ServerSupervisor&) = delete;
    ServerSupervisor& operator=(const ServerSupervisor&) = delete;

    /// Stores the plan while nothing was started yet; starts nothing.
    void hand_over_plan(LaunchPlan plan);
    /// Runs the first start attempt if none was made yet, on the caller's thread; otherwise
    /// does nothing. The app receives the status events and names the output log; it must
    /// outlive the supervisor's threads, which stop() ends (the exit hook calls it).
    void connect(desktop::App& app);
    SupervisorStatus status() const;
    /// The back-off data while the status is "backoff".
    std::optional<Backoff> backoff() const;
    std::vector<BootMilestone> boot_milestones() const;
    /// Ends the server's process tree, if one runs, and returns once it is gone (or after
    /// stop_bound). No attempt starts afterwards and no status event is sent any more.
    void stop();

   private:
    std::shared_ptr<detail::SupervisorState> shared_;
};

}  // namespace qyn
