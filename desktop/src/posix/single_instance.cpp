#include "posix/single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "qyn/base/system.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn::desktop::posix {
namespace {

using Clock = std::chrono::steady_clock;
// How long a start waits for a running copy that is itself still starting or ending.
constexpr auto hand_over_deadline = std::chrono::seconds(10);
// A peer that sends nothing may not hold the running copy's listener for longer than this.
constexpr int peer_timeout_ms = 2000;
constexpr size_t max_message = 1 << 20;

std::string sanitized(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

/// A folder, itself and not a link to one, that belongs to this user and that no other user
/// may enter.
bool is_private_folder(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

/// $XDG_CACHE_HOME, else ~/.cache: folders only this user can create things in.
std::string cache_folder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
    const char* home = g_get_home_dir();  // $HOME, else the account's home
    if (!home || home[0] != '/') throw Error("this user has no home folder");
    return std::string(home) + "/.cache";
}

/// $XDG_RUNTIME_DIR, or else a folder of this user's own in the cache folder. Not a shared
/// folder such as /tmp: another user could make the folder there first and so keep this user's
/// shell from starting. What is found is used only when it is private; a link, a folder of
/// someone else's or one that others may enter is refused.
std::string runtime_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && *runtime && is_private_folder(runtime)) {
        return runtime;
    }
    const std::string cache = cache_folder();
    g_mkdir_with_parents(cache.c_str(), 0700);
    const std::string folder = cache + "/qyn-runtime";
    mkdir(folder.c_str(), 0700);
    if (!is_private_folder(folder)) {
        throw Error("the folder " + folder + " is not this user's private folder");
    }
    return folder;
}

bool wait_ready(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    return retry_on_eintr([&] { return poll(&entry, 1, timeout_ms); }) > 0;
}

/// Reads until the peer closes its side; nothing when it is too slow or sends too much.
std::optional<std::string> read_all(int fd, int timeout_ms) {
    std::string data;
    char chunk[4096];
    for (;;) {
        if (!wait_ready(fd, POLLIN, timeout_ms)) return std::nullopt;
        const ssize_t got = read_some(fd, chunk, sizeof chunk);
        if (got < 0) return std::nullopt;
        if (got == 0) return data;
        data.append(chunk, static_cast<size_t>(got));
        if (data.size() > max_message) return std::nullopt;
    }
}

/// The message a later start sends: a JSON object, so that a later field is one more key.
/// A command line or working folder need not be UTF-8 (a folder named in Latin-1, an
/// argument a script made); such bytes travel as U+FFFD instead of failing the start.
std::string start_message(const SecondStart& start) {
    return nlohmann::json{
        {"argv", start.argv}, {"cwd", start.cwd}, {"activationToken", start.activation_token}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// The start a message describes; throws on anything else. A copy from before activation
/// tokens travelled sends none.
SecondStart read_start_message(const std::string& message) {
    const auto parsed = nlohmann::json::parse(message);
    return {parsed.at("argv").get<std::vector<std::string>>(), parsed.at("cwd").get<std::string>(),
            parsed.value("activationToken", std::string())};
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& identifier, const std::string& executable) {
    const std::string base =
        runtime_folder() + "/" + sanitized(identifier) + "." + sanitized(executable);
    lock_path_ = base + ".lock";
    socket_path_ = base + ".sock";
    if (socket_path_.size() >= sizeof(sockaddr_un::sun_path)) {
        throw Error("the single-instance socket path is too long: " + socket_path_);
    }
}

SingleInstance::~SingleInstance() {
    stop();
}

bool SingleInstance::try_lock() {
    // Close-on-exec: a child (the shop server) must not inherit the lock and so keep the
    // slot taken after the shell has gone.
    UniqueFd fd(open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw Error("cannot open " + lock_path_ + ": " + error_text(errno));
    if (retry_on_eintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) return false;
    lock_ = std::move(fd);
    return true;
}

bool SingleInstance::try_hand_over(const std::string& message) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const sockaddr_un address = socket_address(socket_path_);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        return false;
    }
    if (!write_all(fd.get(), message)) return false;
    shutdown(fd.get(), SHUT_WR);
    const auto reply = read_all(fd.get(), peer_timeout_ms);
    return reply && *reply == "ok";
}

SingleInstance::Claim SingleInstance::claim(const SecondStart& start) {
    const std::string message = start_message(start);
    const auto deadline = Clock::now() + hand_over_deadline;
    // The lock says who runs; the socket is how to reach it. Between the two the running
    // copy may still be starting (locked, not listening yet) or ending (not listening, not
    // unlocked yet): keep trying both until one works.
    for (;;) {
        if (try_lock()) {
            // Whatever is left at the path belongs to a copy that has ended.
            unlink(socket_path_.c_str());
            UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_un address = socket_address(socket_path_);
            if (!fd ||
                bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
                listen(fd.get(), 8) < 0) {
                throw Error("cannot listen on " + socket_path_ + ": " + error_text(errno));
            }
            listener_ = std::move(fd);
            return Claim::first;
        }
        if (try_hand_over(message)) return Claim::handed_over;
        if (Clock::now() > deadline) {
            throw Error("another copy is running but does not answer on " + socket_path_);
        }
        usleep(50 * 1000);
    }
}

void SingleInstance::serve(std::function<void(SecondStart)> on_start) {
    if (!listener_ || thread_.joinable()) return;
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
    if (!wake_) throw Error("cannot create an eventfd: " + error_text(errno));
    on_start_ = std::move(on_start);
    thread_ = std::thread([this] { listen_loop(); });
}

void SingleInstance::listen_loop() {
    for (;;) {
        pollfd watched[] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents) return;
        if (!watched[0].revents) continue;
        UniqueFd peer(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) continue;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) < 0 ||
            credentials.uid != getuid()) {
            continue;  // only this user's own starts may reach the running shell
        }
        const auto message = read_all(peer.get(), peer_timeout_ms);
        if (!message) continue;
        // A peer that sends something else than a start is ignored; the next one is served.
        try {
            SecondStart start = read_start_message(*message);
            write_all(peer.get(), "ok");
            peer = UniqueFd();
            on_start_(std::move(start));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "qyn: a second start failed: %s\n", error.what());
        } catch (...) {
            std::fputs("qyn: a second start failed with an unknown exception\n", stderr);
        }
    }
}

void SingleInstance::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    if (listener_) {
        // Still holding the lock: a start that comes now waits until this process ends.
        unlink(socket_path_.c_str());
        listener_ = UniqueFd();
    }
}

}  // namespace qyn::desktop::posix
