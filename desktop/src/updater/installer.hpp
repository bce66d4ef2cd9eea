// The handover to a verified update package, which is an installer program.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qyn::desktop::installer {

/// A package written as an executable file into a fresh folder that only this user can
/// enter, so nothing can swap it between its verification and its start. Removed again on
/// destruction unless it was started.
class StagedInstaller {
   public:
    /// Throws UpdateError when it cannot be written or its folder does not allow programs.
    explicit StagedInstaller(std::span<const unsigned char> verified_package);
    ~StagedInstaller();
    StagedInstaller(const StagedInstaller&) = delete;
    StagedInstaller& operator=(const StagedInstaller&) = delete;

    /// Starts it detached from the shell: its own session, standard streams on /dev/null, no
    /// descriptor of the shell's inherited. Throws UpdateError when it cannot be started.
    void start_detached(const std::vector<std::string>& args);

   private:
    void write(std::span<const unsigned char> verified_package) const;

    std::filesystem::path folder_;
    std::filesystem::path program_;
    bool started_ = false;
};

/// Throws UpdateError when the installer could not replace the folder that holds the
/// executable: no such executable, a folder or a parent folder this user cannot write (the
/// installer swaps the folder by rename), or a folder the system's package manager keeps.
void check_replaceable(const std::filesystem::path& executable);

}  // namespace qyn::desktop::installer
