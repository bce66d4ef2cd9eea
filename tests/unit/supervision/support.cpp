/*
 * Helpers for the process-supervision tests: a recorder of status events, scratch folders and
 * identifiers, small file and line utilities, and readers of /proc that report a process's state,
 * parent, session, children and descendants. Most process queries go through stat_fields, which
 * splits /proc/<pid>/stat after the last ')' so that a command name holding spaces or parentheses
 * cannot shift the fields. PlayedShell spawns this test binary with --play-shell over /bin/sh -c.
 * Its kill lists the shell's children before sending SIGKILL, then waits until each child is
 * reaped here or has another parent.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "qyn/base/unique_fd.hpp"

extern char** environ;

namespace qyn::test {
namespace fs = std::filesystem;

// Product name and version are fixed; only the identifier comes from the test.
RecordingApp::RecordingApp(std::string identifier) {
    context_.product_name = "QYN Test";
    context_.version = "2.0.0";
    context_.identifier = std::move(identifier);
}

std::vector<std::string> RecordingApp::events() const {
    // Returns a copy taken under the lock, so a test can read the list while emit appends from
    // another thread.
    std::lock_guard lock(lock_);
    return events_;
}

void RecordingApp::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(lock_);
    // An event "status" with payload {"a":1} is stored as the single string status {"a":1}.
    events_.push_back(std::string(event) + " " + payload.dump());
}

fs::path fresh_folder(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* root = std::getenv("QYN_TEST_SCRATCH");
    // The root is QYN_TEST_SCRATCH when set, else /tmp; the second call with "logs" under /tmp
    // gives /tmp/logs-2.
    fs::path folder = fs::path(root ? root : "/tmp") / (name + "-" + std::to_string(++counter));
    // Clears whatever an earlier run left under the same name, so the folder always starts empty.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string unique_identifier() {
    static std::atomic<int> counter{0};
    // The third call in a run gives "app.qyn.test3".
    return "app.qyn.test" + std::to_string(++counter);
}

fs::path log_of(const std::string& identifier) {
    return fs::path(std::getenv("XDG_DATA_HOME")) / identifier / "logs" / "server-output.log";
}

std::string read_file(const fs::path& file) {
    // A missing file leaves the stream unopened, nothing is copied, and the result is empty;
    // wait_for_pid_file relies on that.
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // Parent folders are created first, and trunc replaces any old contents whole.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A trailing newline gives no empty last line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
    // {"a","","b"}, and empty text gives no lines.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
    std::size_t count = 0;
    // An empty prefix counts every line.
    for (const auto& line : lines_of(text)) count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

std::string proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    // O_CLOEXEC keeps the descriptor from passing into a program started by exec, such as the
    // posix_spawn below.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read_some(file.get(), chunk, sizeof chunk);
        // A failed read gives empty text rather than a partial file, so a process that ends
        // mid-read looks gone.
        if (got < 0) return {};
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

namespace {

/// The fields of /proc/<pid>/stat after the command name, from the state on; empty when there
/// is no such process.
std::vector<std::string> stat_fields(pid_t pid) {
    // The last ')' ends the command name, so fields[0] is the state, [1] the parent, [2] the group
    // and [3] the session.
    const std::string text = proc_file(pid, "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream stream(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

int entries_in(const char* folder) {
    int count = 0;
    // Names starting with a dot are skipped, which drops . and ..; a folder that cannot be opened
    // counts 0.
    if (DIR* directory = ::opendir(folder)) {
        while (dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
        ::closedir(directory);
    }
    return count;
}

}  // namespace

char process_state(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.empty() ? 0 : fields[0][0];
}

std::vector<pid_t> descendants() {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips non-numeric entries such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // A process that ends between listing and reading gets parent -1, which matches no pid
        // searched below.
        parents.emplace_back(pid, parent_of(pid));
    }
    std::vector<pid_t> found{::getpid()};
    // found grows inside the loop, so each pid found is searched in turn: with this process 100,
    // child 200 and grandchild 300, found becomes {100, 200, 300}.
    for (std::size_t at = 0; at < found.size(); ++at) {
        for (const auto& [pid, parent] : parents) {
            if (parent == found[at]) found.push_back(pid);
        }
    }
    // Drops this process itself, leaving only its descendants.
    found.erase(found.begin());
    return found;
}

std::vector<pid_t> spare_keepers() {
    const std::vector<pid_t> all = descendants();
    std::vector<pid_t> found;
    for (const pid_t pid : all) {
        // Only live direct children of this process can be spare keepers.
        if (parent_of(pid) != ::getpid() || !process_alive(pid)) continue;
        const std::string arguments = proc_file(pid, "cmdline");
        // The arguments are NUL-separated, so the trailing NUL requires an argument that ends at
        // "--on-go", leaving out a longer one such as "--on-good".
        if (arguments.find(std::string("--on-go") + '\0') == std::string::npos) continue;
        // One that got its go keeps the server it started: a spare has no child yet.
        const bool has_child = std::any_of(all.begin(), all.end(),
                                           [&](pid_t other) { return parent_of(other) == pid; });
        if (!has_child) found.push_back(pid);
    }
    return found;
}

pid_t spare_keeper() {
    pid_t found = -1;
    eventually([&] {
        const auto spares = spare_keepers();
        if (!spares.empty()) found = spares.front();
        // found stays -1 when no spare shows up before eventually stops polling.
        return found > 0;
    });
    return found;
}

bool process_alive(pid_t pid) {
    const char state = process_state(pid);
    // 'Z' is a zombie and 'X' a dead task; 0 means the process is absent.
    return state != 0 && state != 'Z' && state != 'X';
}

bool process_exists(pid_t pid) {
    return process_state(pid) != 0;
}

pid_t parent_of(pid_t pid) {
    const auto fields = stat_fields(pid);  // state, parent, ...
    // -1 for a missing process, a value no real parent has.
    return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : -1;
}

pid_t session_of(pid_t pid) {
    const auto fields = stat_fields(pid);  // state, parent, group, session, ...
    return fields.size() > 3 ? static_cast<pid_t>(std::stol(fields[3])) : 0;
}

pid_t wait_for_pid_file(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
        const std::string text = read_file(file);
        // Waits for the closing newline, so that "12" read while "1234\n" is being written is
        // never taken as the pid.
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<pid_t>(std::stol(text));
        return true;
    });
    return pid;
}

int open_descriptor_count() {
    return entries_in("/proc/self/fd") - 1;
}  // minus opendir's own

int thread_count() {
    // Each thread of this process has one entry under /proc/self/task.
    return entries_in("/proc/self/task");
}

namespace {

/// Children of this process, counted by a test of their state field.
template <class Counts>
int children_where(Counts&& counts) {
    int found = 0;
    const std::string self = std::to_string(::getpid());
    if (DIR* directory = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const auto fields = stat_fields(std::atoi(entry->d_name));
            // Compares the parent field as text with this pid in decimal, so no number is parsed;
            // counts gets the state field.
            if (fields.size() > 1 && fields[1] == self && counts(fields[0])) ++found;
        }
        ::closedir(directory);
    }
    return found;
}

}  // namespace

int zombie_children() {
    return children_where([](const std::string& state) { return state == "Z"; });
}

int child_processes() {
    return children_where([](const std::string&) { return true; });
}

std::string self_executable() {
    return fs::read_symlink("/proc/self/exe").string();
}

PlayedShell::PlayedShell(const std::string& identifier, const std::string& script, int console) {
    const std::string self = self_executable();
    // The child runs as: this binary --play-shell <identifier> /bin/sh -c <script>.
    std::vector<std::string> texts{self, "--play-shell", identifier, "/bin/sh", "-c", script};
    std::vector<char*> argv;
    // posix_spawn needs mutable char*; texts must stay alive until the spawn call returns.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard input is always /dev/null; output and error go to console when it is 0 or more,
    // otherwise to /dev/null.
    if (console >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, console, 1);
        ::posix_spawn_file_actions_adddup2(&actions, console, 2);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // posix_spawn returns its error number instead of setting errno, hence strerror(error).
    const int error = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // A nonfatal failure, so the constructor does not throw and the test goes on.
    if (error != 0) ADD_FAILURE() << "the stand-in shell did not start: " << std::strerror(error);
}

PlayedShell::~PlayedShell() {
    kill();
}

void PlayedShell::kill() {
    // Returns early when kill already ran and set pid_ to -1, so the destructor after an explicit
    // kill does nothing.
    if (pid_ <= 0) return;
    // Its keepers outlive it for the moment they take to end their trees. This process is a
    // child subreaper once it has supervised anything itself, so they come to it, and are
    // reaped here like the stand-in shell.
    std::vector<pid_t> keepers;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (fs::directory_iterator task(tasks, error), end; !error && task != end;
         task.increment(error)) {
        // The children must be read before the kill: once the shell is gone they are reparented
        // and no longer listed under its tasks.
        std::istringstream children(read_file(task->path() / "children"));
        for (pid_t child; children >> child;) keepers.push_back(child);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    for (const pid_t keeper : keepers) {
        eventually([&] {
            // The wait ends once the keeper is reaped here or its parent differs from this
            // process; after it is reaped elsewhere, parent_of gives -1, which also ends it.
            return ::waitpid(keeper, nullptr, WNOHANG) == keeper || parent_of(keeper) != ::getpid();
        });
    }
}

}  // namespace qyn::test
