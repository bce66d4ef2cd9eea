// Placeholder until the launch plan lands.
#include "qyn/process/launch_plan.hpp"

namespace qyn {

LaunchPlan resolve_launch_plan(std::string_view) { return {}; }

}  // namespace qyn
