// The updater facility: asks the update endpoint whether a newer version exists, downloads its
// package, verifies the package's minisign signature against the packaged public key and hands
// over to it: the verified package is an installer program.
//
// Toolkit-free: it needs libcurl and libsodium, never a display. Every operation blocks, so it
// belongs on a thread of its own, never on the UI thread.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/desktop/errors.hpp"

namespace qyn::desktop {

/// Any failure to set up the updater, to check, to download, to verify or to start the
/// installer. The text is for logs and tests; users see the flow's own messages.
class UpdateError : public Error {
   public:
    using Error::Error;
};

/// Other QYN programs run from the installed folder: replacing it would leave them running
/// files that are gone, or another version's. Nothing was downloaded.
class InstalledFolderInUse : public UpdateError {
   public:
    /// programs: the file names of their roles' executables ("qyn-tv"), sorted.
    explicit InstalledFolderInUse(std::vector<std::string> programs);
    const std::vector<std::string>& programs() const { return programs_; }

   private:
    std::vector<std::string> programs_;
};

/// What the endpoint template's {{target}} and {{arch}} stand for in this build.
inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_arch = "x86_64";

/// The endpoint template with the target, the architecture and the running version put in.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view current_version);

/// A semantic version: major.minor.patch, an optional pre-release and build metadata.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
    std::string build;                    // ignored by the ordering

    /// Ordering by semantic-versioning precedence.
    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const {
        return (*this <=> other) == std::strong_ordering::equal;
    }
    /// The canonical text, without a leading "v".
    std::string text() const;
};

/// Reads "1.2.3", "1.2.3-beta.1+build.5" or the same with a leading "v"; nothing when the
/// text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

/// A newer release the endpoint offers, with where its package is and its signature.
struct Update {
    std::string version;    // canonical text
    std::string notes;      // empty when the answer has none
    std::string pub_date;   // as the server wrote it; empty when the answer has none
    std::string url;        // the package
    std::string signature;  // base64 of the minisign signature file
};

/// Reads the endpoint's JSON answer: nothing when the version it names is not newer than
/// current_version. Throws UpdateError when the answer is unreadable or names no package for
/// this platform ("linux-x86_64" in `platforms`, or `url` and `signature` directly).
std::optional<Update> read_update_answer(std::string_view json, std::string_view current_version);

/// A minisign public key.
struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> ed25519{};

    /// From the base64 text of a public key file (comment line, then key line), as packaged.
    /// Throws UpdateError when it is not one.
    static MinisignKey from_packaged(std::string_view base64_key_file);
};

/// Verifies data against a minisign signature file given as base64 text: the algorithm ("ED",
/// signing the BLAKE2b-512 hash of the data, or the older "Ed", signing the data itself), the
/// key id, the signature, and the global signature over signature and trusted comment.
/// Returns the trusted comment, which the key vouches for as much as for the data. Throws
/// UpdateError on any mismatch.
std::string verify_minisign(const MinisignKey& key, std::span<const unsigned char> data,
                            std::string_view base64_signature_file);

/// The version a package's trusted comment vouches for, in canonical text. A release signs
/// its package with the comment "QYN <version> <platform> <file>"; nothing when the comment
/// has no version in that place.
std::optional<std::string> signed_version(std::string_view trusted_comment);

/// Per arriving chunk of a package: its length and the total when the server announced one.
using ChunkCallback =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

/// How slow a package download may get before it is given up. A server that stalls or
/// trickles would otherwise keep the download, and the update flow with it, alive for ever.
struct DownloadLimits {
    /// Slower than this for `slow_for` in a row: stalled.
    std::uint64_t slowest_bytes_per_second = 1024;
    std::chrono::seconds slow_for{60};
    /// The whole download may take `allowance` plus the time its size needs at
    /// `average_bytes_per_second`; the size is the announced one, or what has arrived so far
    /// when none was announced.
    std::chrono::seconds allowance{300};
    std::uint64_t average_bytes_per_second = 16 * 1024;
};

/// The file in an installed folder that the system's package manager keeps: such a folder is
/// updated by the package manager, never by the shell.
inline constexpr std::string_view package_manager_marker = ".managed-by-package-manager";

struct UpdaterSettings {
    std::string endpoint;         // template with {{target}}, {{arch}}, {{current_version}}
    std::string public_key;       // base64 of the minisign public key file
    std::string current_version;  // canonical text
    /// Runs on the installing thread once the installer has started (it waits for this
    /// process to end before it changes anything); nothing runs it when the update fails
    /// earlier.
    std::function<void()> before_exit;
    /// Ends the application once the installer runs; without one the process exits.
    std::function<void()> exit_application;
    /// Polled while a request runs; once it answers true the request ends with UpdateError.
    std::function<bool()> cancelled;
    /// The executable the installer replaces, with the folder that holds it, and reopens;
    /// empty for the running one.
    std::filesystem::path installed_executable;
    DownloadLimits download_limits;
};

/// One configured updater; App::updater makes it.
class Updater {
   public:
    virtual ~Updater() = default;

    /// Asks the endpoint. Nothing for "no update" (status 204, or a version that is not newer);
    /// throws UpdateError on a network failure, an error status or an unreadable answer.
    /// Addresses are https, or http on this machine's loopback address; redirects are
    /// followed to https only.
    virtual std::optional<Update> check() const = 0;

    /// Whether the system's package manager keeps the installed folder: it is updated with
    /// the package manager, never by the shell.
    virtual bool installed_by_package_manager() const = 0;

    /// Throws InstalledFolderInUse when other QYN programs run from the installed folder, and
    /// UpdateError when the installer could not replace it. download_and_install checks the
    /// same first; asking before shows the refusal before anything else.
    virtual void check_installable() const = 0;

    /// Checks as check_installable, downloads the package, calling on_chunk for every chunk
    /// and on_download_finished after the last one, verifies it, requires the version its
    /// signature vouches for to be the offered one and newer than the running one, starts it
    /// detached as the installer, runs before_exit and ends the application. The installer's
    /// arguments: "--update", the installed executable, "--wait" and this process's id; it
    /// changes nothing before this process has ended.
    /// Returns only when ending the application returned; throws UpdateError on any failure,
    /// and then nothing of the package has run and before_exit has not been called.
    virtual void download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                      const std::function<void()>& on_download_finished) const = 0;
};

/// The updater over HTTP(S) with minisign verification that the desktop backend hands out.
/// Throws UpdateError when the public key or the current version is unreadable.
std::unique_ptr<Updater> make_updater(UpdaterSettings settings);

/// Removes what an update that was cut short (a logout, a power cut) left beside the folder of
/// the installed executable (empty for the running one), unless an installer is working on
/// it right now. Touches only the installer's own marked work folders; never throws.
void remove_interrupted_updates(const std::filesystem::path& installed_executable = {}) noexcept;

}  // namespace qyn::desktop
