// The single instance on Windows: a named mutex in the session's namespace says who runs, a
// named pipe is how to reach it. Both are named after the user's SID, so that two users of one
// machine never meet, and only this user may open either.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/native_windows.hpp"
#include "os/single_instance_message.hpp"
#include "qyn/base/wide_text.hpp"
#include "qyn/os/single_instance.hpp"

namespace qyn::os {
namespace {

using Clock = std::chrono::steady_clock;
using namespace single_instance;

/// A pipe's name may be 256 characters long at most (a mutex's, MAX_PATH).
constexpr std::size_t max_pipe_name = 256;
/// The size the pipe's buffers are made with; a longer message waits until it is read.
constexpr DWORD pipe_buffer_size = 4096;

/// The SID of the user the process runs as, as text ("S-1-5-21-...").
Result<std::wstring> user_sid_text() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return Failure{"cannot read this process's user: " + last_error_text()};
    }
    const UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return Failure{"cannot read this process's user: " + last_error_text()};
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return Failure{"cannot read this process's user: " + last_error_text()};
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

/// Kernel object names of the executable are alike however its name was typed: Windows does
/// not tell "QYN-ADMIN.EXE" from "qyn-admin.exe".
std::string lowercase_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

/// Access for the user this process runs as and for nobody else: the owner of a mutex or a
/// pipe made with it does not get a default DACL that lets administrators or SYSTEM's services
/// in. Lives where it was made: the descriptor points into the list.
class OnlyThisUser {
   public:
    OnlyThisUser() = default;
    OnlyThisUser(const OnlyThisUser&) = delete;
    OnlyThisUser& operator=(const OnlyThisUser&) = delete;

    /// The user is the one whose SID is given as text.
    Status make(const std::wstring& sid_text) {
        PSID sid = nullptr;
        if (!::ConvertStringSidToSidW(sid_text.c_str(), &sid)) {
            return Failure{"cannot read this process's user: " + last_error_text()};
        }
        sid_.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
        ::LocalFree(sid);
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid_.size());
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_.data()) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            return Failure{"cannot make the single-instance access list: " + last_error_text()};
        }
        attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        return success();
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

   private:
    std::vector<BYTE> sid_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

UniqueHandle manual_reset_event() {
    return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

/// Overlapped transfers on one end of a pipe, each with a time limit and, on the running
/// copy's side, given up at once when the copy stops.
class PipeIo {
   public:
    PipeIo(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop), done_(manual_reset_event()) {}
    explicit operator bool() const { return static_cast<bool>(done_); }

    /// One whole message; nothing when the peer has gone, is too slow or sends too much.
    std::optional<std::string> read_message(DWORD timeout_ms) {
        std::string message;
        std::vector<char> chunk(pipe_buffer_size);
        for (;;) {
            DWORD got = 0;
            const DWORD error = transfer(
                [&](OVERLAPPED* done) {
                    return ::ReadFile(pipe_, chunk.data(), static_cast<DWORD>(chunk.size()),
                                      nullptr, done);
                },
                timeout_ms, got);
            if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return std::nullopt;
            message.append(chunk.data(), got);
            if (message.size() > max_message) return std::nullopt;
            if (error == ERROR_SUCCESS) return message;
        }
    }

    /// The bytes as one message; false when the peer has gone or does not take them in time.
    bool write_message(std::string_view bytes, DWORD timeout_ms) {
        DWORD written = 0;
        return transfer(
                   [&](OVERLAPPED* done) {
                       return ::WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()),
                                          nullptr, done);
                   },
                   timeout_ms, written) == ERROR_SUCCESS &&
               written == bytes.size();
    }

    /// Waits for a client of this instance; false when none came before the stop or the
    /// connection failed.
    bool accept() {
        DWORD ignored = 0;
        const DWORD error = transfer(
            [&](OVERLAPPED* done) { return ::ConnectNamedPipe(pipe_, done); }, INFINITE, ignored);
        // A client that came between the instance's creation and this call is connected.
        return error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED;
    }

   private:
    /// Starts the operation and waits for its end: ERROR_SUCCESS, or why it did not complete
    /// (ERROR_MORE_DATA for a part of a longer message). An operation that times out or meets
    /// the stop is cancelled, and waited for, so that nothing writes into the buffer after.
    template <class Start>
    DWORD transfer(Start start, DWORD timeout_ms, DWORD& moved) {
        OVERLAPPED operation{};
        operation.hEvent = done_.get();
        ::ResetEvent(done_.get());
        if (!start(&operation)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return error;
        }
        const HANDLE watched[] = {done_.get(), stop_};
        const DWORD woken =
            ::WaitForMultipleObjects(stop_ != nullptr ? 2 : 1, watched, FALSE, timeout_ms);
        if (woken != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe_, &operation);
            ::GetOverlappedResult(pipe_, &operation, &moved, TRUE);
            return ERROR_OPERATION_ABORTED;
        }
        if (::GetOverlappedResult(pipe_, &operation, &moved, FALSE)) return ERROR_SUCCESS;
        return ::GetLastError();
    }

    HANDLE pipe_;
    HANDLE stop_;
    UniqueHandle done_;
};

}  // namespace

struct SingleInstance::Native {
    std::wstring mutex_name;
    std::wstring pipe_name;
    std::string address;  // the pipe's name, for messages
    OnlyThisUser only_this_user;

    // Ownership of a mutex belongs to a thread, and ends when that thread ends: the slot is
    // held by a thread of its own, so that it stays taken, whichever thread claimed it, until
    // this object goes. That thread lets go when release is set.
    UniqueHandle mutex;
    UniqueHandle release;
    std::thread holder;

    UniqueHandle first_instance;  // made by the claim, so that later starts find the copy
    UniqueHandle stop;            // set to end the listener thread
    std::function<void(SecondStart)> on_start;
    std::thread listener;

    ~Native() {
        if (holder.joinable()) {
            ::SetEvent(release.get());
            holder.join();
        }
    }

    Result<bool> try_take_slot();
    Status make_first_instance(Clock::time_point deadline);
    UniqueHandle make_instance(DWORD flags);
    bool try_hand_over(const std::string& message) const;
    void listen_loop();
    std::optional<SecondStart> take_start(HANDLE peer);
};

Result<SingleInstance> SingleInstance::open(std::string_view identifier,
                                            std::string_view executable) {
    const auto sid = user_sid_text();
    if (!sid) return Failure{sid.error()};
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    auto native = std::make_unique<Native>();
    const std::wstring name = L"qyn-single-instance." +
                              widen(lowercase_ascii(slot_name(identifier, executable))) + L"." +
                              sid.value();
    native->mutex_name = L"Local\\" + name;
    // Pipes have one namespace for the whole machine, where the mutex has one per session: a
    // user signed in twice (a console and a remote session) runs a copy in each.
    native->pipe_name = L"\\\\.\\pipe\\" + name + L".session-" + std::to_wstring(session);
    native->address = narrow(native->pipe_name);
    // The mutex's name is the shorter one, and may be longer than a pipe's.
    if (native->pipe_name.size() > max_pipe_name) {
        return Failure{"the single-instance pipe name is too long: " + native->address};
    }
    if (const auto made = native->only_this_user.make(sid.value()); !made) {
        return Failure{made.error()};
    }
    return SingleInstance(std::move(native));
}

SingleInstance::SingleInstance(std::unique_ptr<Native> native) : native_(std::move(native)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;

SingleInstance::~SingleInstance() {
    if (native_) stop();
}

const std::string& SingleInstance::address() const {
    return native_->address;
}

Result<bool> SingleInstance::Native::try_take_slot() {
    if (!mutex) {
        mutex =
            UniqueHandle(::CreateMutexW(only_this_user.attributes(), FALSE, mutex_name.c_str()));
        if (!mutex) {
            return Failure{"cannot open the mutex " + narrow(mutex_name) + ": " +
                           last_error_text()};
        }
        release = manual_reset_event();
        if (!release) return Failure{"cannot create an event: " + last_error_text()};
    }
    std::promise<bool> taken;
    auto outcome = taken.get_future();
    // The promise goes with the thread, so that the thread never touches what this one has
    // already let go of.
    std::thread thread(
        [taken = std::move(taken), mutex = mutex.get(), release = release.get()]() mutable {
            // Abandoned: its holder ended without letting go, which leaves it to whoever comes
            // next.
            const DWORD waited = ::WaitForSingleObject(mutex, 0);
            const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
            taken.set_value(owned);
            if (!owned) return;
            ::WaitForSingleObject(release, INFINITE);
            ::ReleaseMutex(mutex);
        });
    const bool owned = outcome.get();
    if (owned) {
        holder = std::move(thread);
    } else {
        thread.join();
    }
    return owned;
}

UniqueHandle SingleInstance::Native::make_instance(DWORD flags) {
    // Message mode frames each start; remote clients are refused, as only this machine's own
    // starts hand over.
    return UniqueHandle(::CreateNamedPipeW(
        pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | flags,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, pipe_buffer_size, pipe_buffer_size, 0,
        only_this_user.attributes()));
}

Status SingleInstance::Native::make_first_instance(Clock::time_point deadline) {
    // The first instance makes the pipe; with another's pipe of the name still there (a
    // copy that is ending, whose last client has not closed yet), it cannot.
    for (;;) {
        first_instance = make_instance(FILE_FLAG_FIRST_PIPE_INSTANCE);
        if (first_instance) return success();
        const std::string why = last_error_text();
        if (Clock::now() > deadline) return Failure{"cannot listen on " + address + ": " + why};
        std::this_thread::sleep_for(retry_interval);
    }
}

bool SingleInstance::Native::try_hand_over(const std::string& message) const {
    // Identification only: the running copy may tell who sent a start, never act as them.
    UniqueHandle pipe(::CreateFileW(
        pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) return false;  // none yet, or every instance busy: tried again
    // Windows lets a process bring its window to the front only while the user is busy with
    // it, which the running copy is not: this start, which the user has just made, passes
    // that right on, so that the running copy's window can take the focus.
    ULONG running_copy = 0;
    if (::GetNamedPipeServerProcessId(pipe.get(), &running_copy)) {
        ::AllowSetForegroundWindow(running_copy);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return false;
    PipeIo io(pipe.get(), nullptr);
    if (!io || !io.write_message(message, peer_timeout_ms)) return false;
    const auto reply = io.read_message(peer_timeout_ms);
    return reply && *reply == accepted;
}

Result<SingleInstance::Claim> SingleInstance::claim(const SecondStart& start) {
    Native& self = *native_;
    return claim_slot(
        start, self.address, [&] { return self.try_take_slot(); },
        [&](Clock::time_point deadline) -> Status {
            if (auto made = self.make_first_instance(deadline); !made) {
                ::SetEvent(self.release.get());
                self.holder.join();
                ::ResetEvent(self.release.get());
                return made;
            }
            return success();
        },
        [&](const std::string& message) { return self.try_hand_over(message); });
}

Status SingleInstance::serve(std::function<void(SecondStart)> on_start) {
    Native& self = *native_;
    if (!self.first_instance || self.listener.joinable()) return success();
    self.stop = manual_reset_event();
    if (!self.stop) return Failure{"cannot create an event: " + last_error_text()};
    self.on_start = std::move(on_start);
    self.listener = std::thread([&self] { self.listen_loop(); });
    return success();
}

void SingleInstance::Native::listen_loop() {
    UniqueHandle instance = std::move(first_instance);
    for (;;) {
        if (!instance) {
            instance = make_instance(0);
            if (!instance) {
                // Out of resources for now: try again a little later, or stop.
                if (::WaitForSingleObject(stop.get(), 100) != WAIT_TIMEOUT) return;
                continue;
            }
        }
        PipeIo io(instance.get(), stop.get());
        if (!io) return;
        if (!io.accept()) {
            if (::WaitForSingleObject(stop.get(), 0) != WAIT_TIMEOUT) return;
            instance = UniqueHandle();  // that client went: a fresh instance for the next
            continue;
        }
        // The next instance before this client is answered: later starts find the pipe
        // throughout and queue behind this one.
        UniqueHandle peer = std::exchange(instance, make_instance(0));
        auto start = take_start(peer.get());
        peer = UniqueHandle();
        if (start) hand_to(on_start, std::move(*start));
        if (::WaitForSingleObject(stop.get(), 0) != WAIT_TIMEOUT) return;
    }
}

/// The start the peer sends, once it has been told that it was taken.
std::optional<SecondStart> SingleInstance::Native::take_start(HANDLE peer) {
    PipeIo io(peer, stop.get());
    if (!io) return std::nullopt;
    const auto message = io.read_message(peer_timeout_ms);
    if (!message) return std::nullopt;
    // A peer that sends something else than a start is ignored; the next one is served.
    auto start = read_start_message(*message);
    if (!start || !io.write_message(accepted, peer_timeout_ms)) return std::nullopt;
    // Closing now could drop the answer before the peer has read it: wait until the peer
    // closes its end, which it does once it has read it.
    (void)io.read_message(peer_timeout_ms);
    return start;
}

void SingleInstance::stop() {
    Native& self = *native_;
    if (self.listener.joinable()) {
        ::SetEvent(self.stop.get());
        self.listener.join();
    }
    // Still holding the mutex: a start that comes now waits until this object goes.
    self.first_instance = UniqueHandle();
}

}  // namespace qyn::os
