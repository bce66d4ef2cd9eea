// What the operating system says about the running process and its failures.
#pragma once

#include <filesystem>
#include <string>

#include "qyn/base/result.hpp"

namespace qyn {

/// The system's message for an error number, a space and "(os error N)".
std::string error_text(int error_number);

/// The path of the running executable, or the reason it cannot be read.
Result<std::filesystem::path> executable_path();

}  // namespace qyn
