#include "support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace qyn::test {
namespace fs = std::filesystem;

RecordingApp::RecordingApp(std::string identifier) {
    context_.product_name = "QYN Test";
    context_.version = "2.0.0";
    context_.identifier = std::move(identifier);
}

std::vector<std::string> RecordingApp::events() const {
    std::lock_guard lock(lock_);
    return events_;
}

void RecordingApp::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(lock_);
    events_.push_back(std::string(event) + " " + payload.dump());
}

fs::path fresh_folder(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* root = std::getenv("QYN_TEST_SCRATCH");
    fs::path folder = fs::path(root ? root : "/tmp") / (name + "-" + std::to_string(++counter));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string unique_identifier() {
    static std::atomic<int> counter{0};
    return "app.qyn.test" + std::to_string(++counter);
}

fs::path log_of(const std::string& identifier) {
    return fs::path(std::getenv("XDG_DATA_HOME")) / identifier / "logs" / "server-output.log";
}

std::string read_file(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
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
    for (const auto& line : lines_of(text)) count += line.starts_with(prefix) ? 1 : 0;
    return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

/// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

int entries_in(const char* folder) {
    int count = 0;
    if (DIR* directory = ::opendir(folder)) {
        while (dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
        ::closedir(directory);
    }
    return count;
}

}  // namespace

bool process_alive(pid_t pid) {
    const char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

pid_t wait_for_pid_file(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
        const std::string text = read_file(file);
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
    return entries_in("/proc/self/task");
}

int zombie_children() {
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    if (DIR* directory = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string state, parent;
            fields >> state >> parent;
            if (state == "Z" && parent == self) ++zombies;
        }
        ::closedir(directory);
    }
    return zombies;
}

std::string self_executable() {
    return fs::read_symlink("/proc/self/exe").string();
}

}  // namespace qyn::test
