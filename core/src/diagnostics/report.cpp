// Placeholder until the diagnostics report lands.
#include "qyn/diagnostics/report.hpp"

namespace qyn {

Result<std::string> save_diagnostics(const DiagnosticsRequest&) {
    return Failure{"diagnostics are not available yet"};
}

}  // namespace qyn
