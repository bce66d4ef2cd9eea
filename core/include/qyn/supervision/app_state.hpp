#pragma once

#include <memory>

#include "qyn/config/role.hpp"
#include "qyn/supervision/supervisor.hpp"

namespace qyn {

/// The one shared state record, managed by the application for its whole life.
struct AppState {
    std::shared_ptr<ServerSupervisor> supervisor;
    Role role;
};

}  // namespace qyn
