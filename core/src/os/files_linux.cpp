#include "qyn/os/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qyn/os/known_folders.hpp"

namespace qyn::os {
namespace {

/// Owns a file descriptor; close() reports the error that a deferred write may only show then.
class FileDescriptor {
   public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    /// 0 on success, otherwise the errno of close(). The descriptor is gone either way: Linux
    /// releases it even when close() fails, so retrying could close someone else's file.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

   private:
    int fd_;
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Failure{error_text(errno)};

    std::string content;
    char chunk[16384];
    for (;;) {
        const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
        if (count == 0) return content;
        if (count < 0) {
            if (errno == EINTR) continue;
            return Failure{error_text(errno)};
        }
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
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Failure{error_text(errno)};

    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Failure{error_text(errno)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (const int error = fd.close(); error != 0) return Failure{error_text(error)};
    return success();
}

}  // namespace qyn::os
