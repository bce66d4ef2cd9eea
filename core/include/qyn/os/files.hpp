// Writing the shell's small files, with failures in the operating system's own words.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "qyn/base/result.hpp"

namespace qyn::os {

/// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& file);

/// Creates the folder and every missing folder above it; an existing folder is success.
Status create_folders(const std::filesystem::path& folder);

/// Writes the file in place: creates or truncates it, writes all of the bytes, closes it.
/// There is no temporary file and no rename, so a reader never finds a second copy.
Status write_file(const std::filesystem::path& file, std::string_view bytes);

/// Replaces the file's content in one step: writes a new file beside it, flushes it to the
/// disk and renames it over the old one, so that a crash, a power cut or a full disk leaves
/// either the old content or the new one, never a part. For the shell's own small files whose
/// format nobody else relies on.
Status replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qyn::os
