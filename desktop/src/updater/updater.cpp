#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qyn/base/system.hpp"
#include "qyn/desktop/updater.hpp"
#include "updater/http.hpp"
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
    void download_and_install(const Update& update, const ChunkCallback& on_chunk,
                              const std::function<void()>& on_download_finished) const override;

   private:
    UpdaterSettings settings_;
    MinisignKey key_;
};

HttpUpdater::HttpUpdater(UpdaterSettings settings)
    : settings_(std::move(settings)), key_(MinisignKey::from_packaged(settings_.public_key)) {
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

void HttpUpdater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_download_finished) const {
    // A folder the installer could not replace is found before the download, and long before
    // anything is stopped.
    std::filesystem::path executable = settings_.installed_executable;
    if (executable.empty()) {
        auto running = executable_path();
        if (running) executable = running.value();
    }
    installer::check_replaceable(executable);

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

    verify_minisign(key_, package, update.signature);
    installer::StagedInstaller staged(package);
    package = {};

    // The installer starts first and waits for this process to end: a package that cannot be
    // started fails here, while the shop server still runs.
    staged.start_detached({"--update", executable.string(), "--wait", std::to_string(::getpid())});
    if (settings_.before_exit) settings_.before_exit();
    if (settings_.exit_application) {
        settings_.exit_application();
    } else {
        std::exit(0);
    }
}

}  // namespace

std::unique_ptr<Updater> make_updater(UpdaterSettings settings) {
    return std::make_unique<HttpUpdater>(std::move(settings));
}

}  // namespace qyn::desktop
