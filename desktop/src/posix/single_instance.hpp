// One running copy per user, identifier and executable: a later start hands its command line
// and working folder to the running copy and ends.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qyn/base/unique_fd.hpp"

namespace qyn::desktop::posix {

struct SecondStart {
    std::vector<std::string> argv;
    std::string cwd;
    /// The launcher's token that lets a window take the focus (empty for none).
    std::string activation_token;
};

class SingleInstance {
   public:
    enum class Claim { first, handed_over };

    /// The slot is keyed by the identifier and the executable's name, so that the admin,
    /// client and tv shells, which share one identifier, do not take each other's place.
    SingleInstance(const std::string& identifier, const std::string& executable);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    /// Becomes the running copy, or hands this start to the running copy. Throws Error when
    /// a copy runs but cannot be reached.
    Claim claim(const SecondStart& start);

    /// Starts answering later starts on a thread of its own; each is reported to on_start.
    void serve(std::function<void(SecondStart)> on_start);

    /// Stops answering and joins the thread; later starts then wait for this process to end.
    void stop();

   private:
    bool try_lock();
    bool try_hand_over(const std::string& message);
    void listen_loop();

    std::string lock_path_;
    std::string socket_path_;
    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd wake_;
    std::function<void(SecondStart)> on_start_;
    std::thread thread_;
};

}  // namespace qyn::desktop::posix
