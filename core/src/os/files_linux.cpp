#include "qyn/os/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "qyn/base/system.hpp"
#include "qyn/base/unique_fd.hpp"

namespace qyn::os {

Result<std::string> read_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Failure{error_text(errno)};

    std::string content;
    char chunk[16384];
    for (;;) {
        const ssize_t count = read_some(fd.get(), chunk, sizeof chunk);
        if (count == 0) return content;
        if (count < 0) return Failure{error_text(errno)};
        content.append(chunk, static_cast<std::size_t>(count));
    }
}

Status create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure{error_text(error.value())};
    return success();
}

Status write_file(const std::filesystem::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Failure{error_text(errno)};
    if (!write_all(fd.get(), bytes)) return Failure{error_text(errno)};
    // A full disk or a network file system may report a lost write only here. The
    // descriptor is gone even when close() fails, so it is not closed again.
    if (::close(fd.release()) != 0) return Failure{error_text(errno)};
    return success();
}

Status replace_file(const std::filesystem::path& file, std::string_view bytes) {
    std::string temporary = file.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return Failure{error_text(errno)};
    const auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return Failure{error_text(error)};
    };
    // Written in full and on the disk before it takes the name: a rename can reach the disk
    // before the data it names does.
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
    // The rename itself lasts once the folder is on the disk too; the content is safe either
    // way, so a folder that cannot be flushed fails nothing.
    if (UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder) {
        ::fsync(folder.get());
    }
    return success();
}

}  // namespace qyn::os
