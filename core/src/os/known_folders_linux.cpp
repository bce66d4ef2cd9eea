// Placeholder until the known folders land.
#include "qyn/os/known_folders.hpp"

namespace qyn::os {

Result<std::filesystem::path> known_folder(KnownFolder) { return Failure{"unknown path"}; }
std::string error_text(int error_number) { return "(os error " + std::to_string(error_number) + ")"; }
Result<std::filesystem::path> executable_dir() { return Failure{"unknown path"}; }

}  // namespace qyn::os
