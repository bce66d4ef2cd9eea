// Starts the shop server, keeps it alive and ends its whole process tree with the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyn/supervision/launch_plan.hpp"
#include "qyn/supervision/milestones.hpp"

namespace qyn::desktop {
class App;
}

namespace qyn {

namespace detail {
struct SupervisorState;
}

enum class SupervisorStatus { not_started, starting, running, backoff, stopped };

std::string_view to_text(SupervisorStatus status);

/// Event that carries every status change to the pages, as a JSON string.
inline constexpr std::string_view server_status_event = "shell://server-status";

/// The exit code with which the server asks to be started again at once.
inline constexpr int restart_exit_code = 86;

/// How long stop waits for the server's processes to be gone.
inline constexpr std::chrono::milliseconds stop_bound{5000};

/// The back-off of a status "backoff": which consecutive failed attempt, and the delay.
struct Backoff {
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;

    bool operator==(const Backoff&) const = default;
};

/// The back-off that follows a failure: attempt 1 after anything but back-off, one more after
/// back-off; 1000 ms doubled per attempt, at most 30000 ms.
Backoff next_backoff(SupervisorStatus current, std::uint32_t current_attempt);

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
