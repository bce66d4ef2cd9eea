// What the process tests share: a framework stand-in that records status events, private
// folders, polling with a deadline, and looks into /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "null_app.hpp"
#include "qyn/supervision/milestones.hpp"
#include "qyn/supervision/supervisor.hpp"

namespace qyn {

inline void PrintTo(const BootMilestone& milestone, std::ostream* out) {
    *out << milestones_to_json({milestone}).dump();
}

}  // namespace qyn

namespace qyn::test {

/// The back-off of the tests that wait one out but do not check the real figures.
inline constexpr BackoffSchedule quick_backoff{100, 800};
/// The supervisor of those tests: the quick back-off, and a writer that tries its lost log file
/// again after a moment. The log keeps its real limit: no supervisor test writes that much.
inline constexpr SupervisionPolicy quick_policy{quick_backoff,
                                                {output_log_limit, std::chrono::milliseconds(50)}};

/// The framework as far as the supervisor reaches it: the identity and the status events.
class RecordingApp : public testing_support::NullApp {
   public:
    explicit RecordingApp(std::string identifier);
    ~RecordingApp() override { join_workers(); }

    std::vector<std::string> events() const;

    void emit(std::string_view event, const nlohmann::json& payload) override;

   private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;  // "<event> <payload as JSON>"
};

/// A fresh folder under the run's scratch folder.
std::filesystem::path fresh_folder(const std::string& name);
/// An identifier no other test uses, so that every test has its own output log.
std::string unique_identifier();
/// The output log of that identifier under the run's XDG_DATA_HOME.
std::filesystem::path log_of(const std::string& identifier);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);
std::vector<std::string> lines_of(const std::string& text);
std::size_t count_lines_starting(const std::string& text, const std::string& prefix);

/// A file of /proc/<pid>, whole; empty when the process is gone, also when it went while the
/// file was being read (the kernel then fails the read with ESRCH).
std::string proc_file(pid_t pid, const char* name);
/// The state letter of /proc/<pid>/stat ('S', 'R', 'D', 'Z', ...), or 0 when it is gone.
char process_state(pid_t pid);
/// Every process below this one, by /proc.
std::vector<pid_t> descendants();
/// The spare keepers among this process's children that are alive now: those told to wait
/// for their go that have not started a server yet.
std::vector<pid_t> spare_keepers();
/// The spare keeper among this process's children (the one told to wait for its go), waiting
/// for it to appear; -1 when none does.
pid_t spare_keeper();
/// Running (not zombie, not gone) by /proc.
bool process_alive(pid_t pid);
/// Present in /proc at all, a zombie included: false once it has been reaped.
bool process_exists(pid_t pid);
/// The parent of a process by /proc; -1 when there is no such process.
pid_t parent_of(pid_t pid);
/// The session of a process by /proc; 0 when there is no such process.
pid_t session_of(pid_t pid);
/// Reads a decimal pid from a file the child wrote, waiting for it to appear.
pid_t wait_for_pid_file(const std::filesystem::path& file);
int open_descriptor_count();
int thread_count();
/// Zombie children of this process.
int zombie_children();
/// Children of this process in any state, zombies included.
int child_processes();

/// The path of this test binary, for helper children.
std::string self_executable();

/// This test binary as a stand-in shell ("--play-shell") that supervises /bin/sh -c script
/// with the output log of the identifier, its standard output and error going to console
/// (/dev/null when -1). Killed with SIGKILL and reaped when it goes away.
class PlayedShell {
   public:
    PlayedShell(const std::string& identifier, const std::string& script, int console = -1);
    ~PlayedShell();
    PlayedShell(const PlayedShell&) = delete;
    PlayedShell& operator=(const PlayedShell&) = delete;

    pid_t pid() const { return pid_; }
    /// Ends it as the system ends a shell that is killed: no exit hook, no stop.
    void kill();

   private:
    pid_t pid_ = -1;
};

}  // namespace qyn::test
