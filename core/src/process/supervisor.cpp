// Placeholder until the supervisor lands: never starts anything.
#include "qyn/process/supervisor.hpp"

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

struct ServerSupervisor::Shared {};

ServerSupervisor::ServerSupervisor() : shared_(std::make_shared<Shared>()) {}
ServerSupervisor::~ServerSupervisor() = default;
void ServerSupervisor::hand_over_plan(LaunchPlan) {}
void ServerSupervisor::connect(desktop::App&) {}
SupervisorStatus ServerSupervisor::status() const { return SupervisorStatus::not_started; }
std::vector<BootMilestone> ServerSupervisor::boot_milestones() const { return {}; }
void ServerSupervisor::stop() {}

}  // namespace qyn
