// One running copy per user, identifier and executable: a later start hands its command line,
// working folder and activation token to the running copy and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qyn/base/result.hpp"

namespace qyn::os {

/// What a later start hands to the running copy.
struct SecondStart {
    std::vector<std::string> argv;
    std::string cwd;
    /// The launcher's token that lets a window take the focus (empty for none).
    std::string activation_token;

    bool operator==(const SecondStart&) const = default;
};

/// The slot of one executable of one user. On Linux a lock file and a Unix socket in the user's
/// private runtime folder; on Windows a named mutex in the session's namespace and a named pipe
/// only this user may open, both named after the user's SID.
class SingleInstance {
   public:
    struct Native;  // the platform's lock and listener
    enum class Claim { first, handed_over };

    /// The slot is keyed by the identifier and the executable's name, so that the admin,
    /// client and tv shells, which share one identifier, do not take each other's place. The
    /// failure says why this user has no place for it.
    static Result<SingleInstance> open(std::string_view identifier, std::string_view executable);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    /// Stops answering and gives the slot up.
    ~SingleInstance();

    /// Where later starts reach the running copy: a socket's path, a pipe's name.
    const std::string& address() const;

    /// Becomes the running copy, or hands this start to the running copy. A copy that is
    /// itself starting or ending is waited for, a few seconds at most; the failure says why
    /// neither worked (a copy runs but does not answer, the slot cannot be made).
    Result<Claim> claim(const SecondStart& start);

    /// Once first: answers later starts on a thread of its own, which calls on_start with each.
    /// An exception on_start throws is reported on the standard error and dropped. Once only.
    Status serve(std::function<void(SecondStart)> on_start);

    /// Stops answering and joins the thread, once the handler has returned: a handler that
    /// waits for another thread (the UI thread) must have stopped waiting first. The slot stays
    /// taken, so later starts wait until this object goes (or give up).
    void stop();

   private:
    explicit SingleInstance(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native_;
};

}  // namespace qyn::os
