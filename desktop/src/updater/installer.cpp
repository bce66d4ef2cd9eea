#include "updater/installer.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qyn/base/system.hpp"
#include "qyn/base/unique_fd.hpp"
#include "qyn/desktop/updater.hpp"
#include "qyn/os/process.hpp"

namespace qyn::desktop::installer {
namespace {

[[noreturn]] void fail(const std::string& what, int error_number) {
    throw UpdateError(what + ": " + error_text(error_number));
}

}  // namespace

StagedInstaller::StagedInstaller(std::span<const unsigned char> verified_package) {
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    std::string folder_template = (temporary / "qyn-update-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr)
        fail("cannot make the installer folder", errno);
    folder_ = folder_template;
    program_ = folder_ / "installer";
    try {
        write(verified_package);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

void StagedInstaller::write(std::span<const unsigned char> verified_package) const {
    UniqueFd file(::open(program_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (!file) fail("cannot create the installer", errno);
    if (!write_all(file.get(), std::as_bytes(verified_package))) {
        fail("cannot write the installer", errno);
    }
    if (::close(file.release()) != 0) fail("cannot write the installer", errno);

    // A folder mounted noexec would only fail at the start, after the server was stopped.
    struct statvfs mount {};
    if (::statvfs(folder_.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0) {
        throw UpdateError("the installer's folder " + folder_.string() +
                          " does not allow programs");
    }
}

StagedInstaller::~StagedInstaller() {
    if (started_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void StagedInstaller::start_detached(const std::vector<std::string>& args) {
    // Its own session, with a fresh signal state: no terminal, no signal meant for the shell's
    // group, and nothing the shell set up for itself leaks into it.
    const auto started = os::start_detached({program_.string(), args, {}, std::nullopt});
    if (!started) throw UpdateError("cannot start the installer: " + started.error());
    started_ = true;
}

}  // namespace qyn::desktop::installer
