#include "updater/installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "qyn/base/unique_fd.hpp"
#include "qyn/desktop/updater.hpp"

extern char** environ;

namespace qyn::desktop::installer {
namespace {

[[noreturn]] void fail(const std::string& what, int error_number) {
    throw UpdateError(what + ": " + std::strerror(error_number));
}

class SpawnAttributes {
   public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        // Its own session: no terminal, and no signal meant for the shell's group reaches it.
        // Signal handlers and the mask are the shell's business and must not leak into it.
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setsigmask(&attributes_, &empty);
        posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

   private:
    posix_spawnattr_t attributes_;
};

class SpawnFileActions {
   public:
    SpawnFileActions() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
        // Descriptors the toolkit or a library opened without close-on-exec stay behind.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

   private:
    posix_spawn_file_actions_t actions_;
};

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
    std::vector<std::string> arguments{program_.string()};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program_.c_str(), actions.get(), attributes.get(),
                                    argv.data(), environ);
    if (error != 0) fail("cannot start the installer", error);
    started_ = true;
}

}  // namespace qyn::desktop::installer
