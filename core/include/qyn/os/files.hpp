// Writing the shell's small files, with failures in the operating system's own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

/// The last at most max_bytes of a file; cut tells that the file was longer, so the bytes
/// start somewhere inside it.
struct FileTail {
    std::string bytes;
    bool cut = false;
};
Result<FileTail> read_file_tail(const std::filesystem::path& file, std::size_t max_bytes);

/// A file every write of which lands at its end, also with other writers (processes, or other
/// writers of the shell) appending to it at the same time; others may read, rename or delete
/// it meanwhile. Created when missing. Closed when it goes.
class AppendFile {
   public:
    struct Native;  // a descriptor on Linux, a handle on Windows
    AppendFile();
    explicit AppendFile(std::unique_ptr<Native> native);
    AppendFile(AppendFile&&) noexcept;
    AppendFile& operator=(AppendFile&&) noexcept;
    ~AppendFile();

    static Result<AppendFile> open(const std::filesystem::path& file);

    explicit operator bool() const { return native_ != nullptr; }
    /// Its length now; 0 when that cannot be told.
    std::uint64_t length() const;
    /// Its last byte, when it has one that can be read.
    std::optional<char> last_byte() const;
    /// Appends the bytes, whatever the file takes at a time: how many it took, fewer than all
    /// only on failure (a full disk takes the bytes that fit, then fails).
    std::size_t append(std::string_view bytes);

   private:
    std::unique_ptr<Native> native_;
};

}  // namespace qyn::os
