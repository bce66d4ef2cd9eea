// Placeholder until the output log lands.
#include "qyn/process/output_log.hpp"

#include "qyn/os/known_folders.hpp"

namespace qyn {

Result<std::filesystem::path> output_log_path(std::string_view identifier) {
    auto base = os::known_folder(os::KnownFolder::local_data);
    if (!base) return Failure{base.error()};
    return base.value() / identifier / "logs" / "server-output.log";
}

std::string read_output_tail(const std::filesystem::path&, std::size_t) { return {}; }

}  // namespace qyn
