#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qyn/desktop/updater.hpp"
#include "updater/http.hpp"
#include "updater/installed_folder.hpp"
#include "updater/installer.hpp"

namespace qyn::desktop {
namespace {

// The whole package is held in memory so that the bytes that verified are the bytes that
// run; this bounds what a misbehaving server can make the shell hold.
constexpr std::uint64_t package_limit_bytes = std::uint64_t{1} << 30;

constexpr long no_content = 204;

bool is_success(long status) {
    return status >= 200 && status < 300;
}

class HttpUpdater final : public Updater {
   public:
    explicit HttpUpdater(UpdaterSettings settings);
    std::optional<Update> check() const override;
    bool installed_by_package_manager() const override;
    void check_installable() const override;
    void download_and_install(const Update& update, const ChunkCallback& on_chunk,
                              const std::function<void()>& on_download_finished) const override;

   private:
    void check_signed_version(const Update& update, std::string_view trusted_comment) const;

    UpdaterSettings settings_;
    MinisignKey key_;
    std::filesystem::path executable_;
};

HttpUpdater::HttpUpdater(UpdaterSettings settings)
    : settings_(std::move(settings)),
      key_(MinisignKey::from_packaged(settings_.public_key)),
      executable_(installed_folder::executable(settings_.installed_executable)) {
    if (!parse_semantic_version(settings_.current_version)) {
        throw UpdateError("the installed version is not a semantic version");
    }
}

std::optional<Update> HttpUpdater::check() const {
    const auto url = fill_endpoint(settings_.endpoint, settings_.current_version);
    const auto response =
        http::get_document(url, "qyn-shell/" + settings_.current_version, settings_.cancelled);
    if (response.status == no_content) return std::nullopt;
    if (!is_success(response.status)) {
        throw UpdateError("the update server answered with status " +
                          std::to_string(response.status));
    }
    return read_update_answer(response.body, settings_.current_version);
}

bool HttpUpdater::installed_by_package_manager() const {
    return installed_folder::is_package_managed(executable_);
}

void HttpUpdater::check_installable() const {
    installed_folder::check_replaceable(executable_);
    auto programs = installed_folder::programs_running_from(executable_);
    if (!programs.empty()) throw InstalledFolderInUse(std::move(programs));
}

// The version the signature vouches for is the one that gets installed: the answer's version
// is anybody's word, and an old release, genuinely signed, must not come back as a new one.
void HttpUpdater::check_signed_version(const Update& update,
                                       std::string_view trusted_comment) const {
    const auto signed_as = signed_version(trusted_comment);
    if (!signed_as) throw UpdateError("the package's signature names no version");
    if (*signed_as != update.version) {
        throw UpdateError("the package is signed as version " + *signed_as + ", offered as " +
                          update.version);
    }
    if (*parse_semantic_version(*signed_as) <= *parse_semantic_version(settings_.current_version)) {
        throw UpdateError("the package's version " + *signed_as + " is not newer than " +
                          settings_.current_version);
    }
}

void HttpUpdater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_download_finished) const {
    // A folder the installer could not replace, or one other programs still use, is found
    // before the download, and long before anything is stopped.
    check_installable();

    std::vector<unsigned char> package;
    http::download(
        update.url, "qyn-shell/" + settings_.current_version,
        [&](std::span<const unsigned char> chunk, std::optional<std::uint64_t> total) {
            if (package.size() + chunk.size() > package_limit_bytes) {
                throw UpdateError("the update package is too large");
            }
            // One allocation of the announced size instead of repeated doubling.
            if (package.empty() && total && *total <= package_limit_bytes) {
                package.reserve(*total);
            }
            package.insert(package.end(), chunk.begin(), chunk.end());
            if (on_chunk) on_chunk(chunk.size(), total);
        },
        settings_.download_limits, settings_.cancelled);
    if (on_download_finished) on_download_finished();

    check_signed_version(update, verify_minisign(key_, package, update.signature));
    installer::StagedInstaller staged(package);
    package = {};

    // The installer starts first and waits for this process to end: a package that cannot be
    // started fails here, while the shop server still runs.
    staged.start_detached({"--update", executable_.string(), "--wait", std::to_string(::getpid())});
    if (settings_.before_exit) settings_.before_exit();
    if (settings_.exit_application) {
        settings_.exit_application();
    } else {
        std::exit(0);
    }
}

}  // namespace

InstalledFolderInUse::InstalledFolderInUse(std::vector<std::string> programs)
    : UpdateError("other programs run from the installed folder"), programs_(std::move(programs)) {}

std::unique_ptr<Updater> make_updater(UpdaterSettings settings) {
    return std::make_unique<HttpUpdater>(std::move(settings));
}

void remove_interrupted_updates(const std::filesystem::path& installed_executable) noexcept {
    installed_folder::remove_interrupted_updates(
        installed_folder::executable(installed_executable));
}

}  // namespace qyn::desktop
