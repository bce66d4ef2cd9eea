#include "qyn/updates/update_flow.hpp"

namespace qyn {

// Placeholder until the update flow lands: does nothing.
void start_update_flow(desktop::App&, Role) {}

}  // namespace qyn
