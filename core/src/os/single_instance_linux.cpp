// The single instance on Linux, without a D-Bus session: a lock file says who runs, a Unix
// socket beside it is how to reach it, both in this user's private runtime folder.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "os/single_instance_message.hpp"
#include "qyn/base/system.hpp"
#include "qyn/base/unique_fd.hpp"
#include "qyn/os/known_folders.hpp"
#include "qyn/os/single_instance.hpp"

namespace qyn::os {

struct SingleInstance::Native {
    std::string lock_path;
    std::string socket_path;
    UniqueFd lock;
    UniqueFd listener;
    UniqueFd wake;  // written once to end the listener thread
    std::function<void(SecondStart)> on_start;
    std::thread thread;

    Result<bool> try_lock();
    bool try_hand_over(const std::string& message) const;
    void listen_loop();
};

namespace {

using namespace single_instance;

/// A folder, itself and not a link to one, that belongs to this user and that no other user
/// may enter.
bool is_private_folder(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

/// Makes the folder and those above it that are missing, each only for this user. What is
/// there already stays as it is.
void make_private_folders(const std::string& path) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        mkdir(path.substr(0, end).c_str(), 0700);
        if (end == std::string::npos) return;
    }
}

/// $XDG_CACHE_HOME, else ~/.cache: folders only this user can create things in.
Result<std::string> cache_folder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        return std::string(cache);
    }
    const auto home = known_folder(KnownFolder::home);  // $HOME, else the account's home
    if (!home) return Failure{"this user has no home folder"};
    return home.value().string() + "/.cache";
}

/// $XDG_RUNTIME_DIR, or else a folder of this user's own in the cache folder. Not a shared
/// folder such as /tmp: another user could make the folder there first and so keep this user's
/// shell from starting. What is found is used only when it is private; a link, a folder of
/// someone else's or one that others may enter is refused.
Result<std::string> runtime_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && *runtime && is_private_folder(runtime)) {
        return std::string(runtime);
    }
    const auto cache = cache_folder();
    if (!cache) return cache;
    make_private_folders(cache.value());
    const std::string folder = cache.value() + "/qyn-runtime";
    mkdir(folder.c_str(), 0700);
    if (!is_private_folder(folder)) {
        return Failure{"the folder " + folder + " is not this user's private folder"};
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

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

Result<SingleInstance> SingleInstance::open(std::string_view identifier,
                                            std::string_view executable) {
    const auto folder = runtime_folder();
    if (!folder) return Failure{folder.error()};
    auto native = std::make_unique<Native>();
    const std::string base = folder.value() + "/" + slot_name(identifier, executable);
    native->lock_path = base + ".lock";
    native->socket_path = base + ".sock";
    if (native->socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
        return Failure{"the single-instance socket path is too long: " + native->socket_path};
    }
    return SingleInstance(std::move(native));
}

SingleInstance::SingleInstance(std::unique_ptr<Native> native) : native_(std::move(native)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;

SingleInstance::~SingleInstance() {
    if (native_) stop();
}

const std::string& SingleInstance::address() const {
    return native_->socket_path;
}

Result<bool> SingleInstance::Native::try_lock() {
    // Close-on-exec: a child (the shop server) must not inherit the lock and so keep the
    // slot taken after the shell has gone.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Failure{"cannot open " + lock_path + ": " + error_text(errno)};
    if (retry_on_eintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) return false;
    lock = std::move(fd);
    return true;
}

bool SingleInstance::Native::try_hand_over(const std::string& message) const {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const sockaddr_un address = socket_address(socket_path);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        return false;
    }
    if (!write_all(fd.get(), message)) return false;
    shutdown(fd.get(), SHUT_WR);
    const auto reply = read_all(fd.get(), peer_timeout_ms);
    return reply && *reply == accepted;
}

Result<SingleInstance::Claim> SingleInstance::claim(const SecondStart& start) {
    Native& self = *native_;
    return claim_slot(
        start, self.socket_path, [&] { return self.try_lock(); },
        [&](auto /* deadline: a listen does not wait */) -> Status {
            // Whatever is left at the path belongs to a copy that has ended.
            unlink(self.socket_path.c_str());
            UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_un address = socket_address(self.socket_path);
            if (!fd ||
                bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
                listen(fd.get(), 8) < 0) {
                const int error = errno;
                self.lock = UniqueFd();
                return Failure{"cannot listen on " + self.socket_path + ": " + error_text(error)};
            }
            self.listener = std::move(fd);
            return success();
        },
        [&](const std::string& message) { return self.try_hand_over(message); });
}

Status SingleInstance::serve(std::function<void(SecondStart)> on_start) {
    Native& self = *native_;
    if (!self.listener || self.thread.joinable()) return success();
    self.wake = UniqueFd(eventfd(0, EFD_CLOEXEC));
    if (!self.wake) return Failure{"cannot create an eventfd: " + error_text(errno)};
    self.on_start = std::move(on_start);
    self.thread = std::thread([&self] { self.listen_loop(); });
    return success();
}

void SingleInstance::Native::listen_loop() {
    for (;;) {
        pollfd watched[] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents) return;
        if (!watched[0].revents) continue;
        UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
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
        auto start = read_start_message(*message);
        if (!start) continue;
        write_all(peer.get(), accepted);
        peer = UniqueFd();
        hand_to(on_start, std::move(*start));
    }
}

void SingleInstance::stop() {
    Native& self = *native_;
    if (self.thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(self.wake.get(), &one, sizeof one);
        self.thread.join();
    }
    if (self.listener) {
        // Still holding the lock: a start that comes now waits until this process ends.
        unlink(self.socket_path.c_str());
        self.listener = UniqueFd();
    }
}

}  // namespace qyn::os
