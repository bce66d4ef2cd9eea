// Starts the shop server, keeps it alive and ends its whole process tree with the shell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyn/process/launch_plan.hpp"
#include "qyn/process/milestones.hpp"

namespace qyn::desktop {
class App;
}

namespace qyn {

enum class SupervisorStatus { not_started, starting, running, backoff, stopped };

std::string_view to_text(SupervisorStatus status);

/// Event that carries every status change to the pages, as a JSON string.
inline constexpr std::string_view server_status_event = "shell://server-status";

class ServerSupervisor {
public:
    ServerSupervisor();
    ~ServerSupervisor();
    ServerSupervisor(const ServerSupervisor&) = delete;
    ServerSupervisor& operator=(const ServerSupervisor&) = delete;

    /// Stores the plan while nothing was started yet; starts nothing.
    void hand_over_plan(LaunchPlan plan);
    /// Runs the first start attempt if none was made yet; otherwise does nothing.
    void connect(desktop::App& app);
    SupervisorStatus status() const;
    std::vector<BootMilestone> boot_milestones() const;
    /// Ends the server's process tree, if one runs, and returns once it is gone.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qyn
