// Placeholder until the identity script lands.
#include "qyn/lib/identity.hpp"

namespace qyn {

std::optional<std::string> identity_script(std::string_view, Role) { return std::nullopt; }

}  // namespace qyn
