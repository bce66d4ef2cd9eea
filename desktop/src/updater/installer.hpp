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

}  // namespace qyn::desktop::installer
