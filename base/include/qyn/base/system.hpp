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

/// Puts /dev/null on each of the standard descriptors 0, 1 and 2 that is not open, as daemons
/// do. A launcher or service manager may start the process with them closed; the next files
/// opened would then get those numbers, and whatever the process writes to its standard
/// output or error would land in them. Call it first of all, before anything opens a file.
void ensure_standard_descriptors();

}  // namespace qyn
