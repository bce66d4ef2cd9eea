// Real parts for the update tests: the real minisign tool with a throwaway key, and the
// update server on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.hpp"

extern char** environ;

namespace qyn::testing_support {

inline std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

/// Runs a program to its end with stdin on /dev/null; its exit status.
inline int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A throwaway minisign key pair made by the real tool.
class SigningKey {
   public:
    SigningKey(const fs::path& folder, const std::string& name)
        : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")) {
        if (run({"minisign", "-G", "-W", "-f", "-p", public_file_.string(), "-s",
                 secret_file_.string()}) != 0) {
            throw std::runtime_error("minisign -G failed");
        }
    }

    /// The key as the application packages it: base64 of the public key file.
    std::string packaged() const { return base64(read_file(public_file_)); }

    /// base64 of the signature file minisign makes for the file; legacy makes an "Ed" one.
    std::string sign(const fs::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        const fs::path signature = fs::path(file).concat(".minisig");
        std::vector<std::string> args{"minisign", "-S",           "-s", secret_file_.string(),
                                      "-m",       file.string(),  "-x", signature.string(),
                                      "-t",       trusted_comment};
        if (legacy) args.push_back("-l");
        if (run(args) != 0) throw std::runtime_error("minisign -S failed");
        return base64(read_file(signature));
    }

   private:
    fs::path public_file_;
    fs::path secret_file_;
};

/// An installed folder for the updater to replace, FOLDER/opt/qyn: the executable to hand the
/// updater, qyn-admin, and a copy of sleep under each name given, for a test to run from the
/// folder. The tests' own executables would not do: other test processes run from their folder.
inline fs::path installed_folder(const fs::path& folder,
                                 std::initializer_list<const char*> executables = {}) {
    const fs::path installed = folder / "opt" / "qyn";
    write_file(installed / "qyn-admin", "#!/bin/sh\n");
    for (const char* executable : executables) {
        fs::copy_file("/bin/sleep", installed / executable, fs::copy_options::overwrite_existing);
    }
    return installed / "qyn-admin";
}

/// The update server of update_server.mjs; routes are rewritten with set_route.
class UpdateServer {
   public:
    explicit UpdateServer(const fs::path& folder) : routes_file_(folder / "routes.json") {
        write_routes();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args{QYN_NODE, QYN_UPDATE_SERVER_SCRIPT, routes_file_.string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (error != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the update server");
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::stoi(line);
    }
    ~UpdateServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    void set_route(const std::string& path, nlohmann::json route) {
        routes_[path] = std::move(route);
        write_routes();
    }

    /// Every path asked for so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        std::istringstream log(read_file(fs::path(routes_file_).concat(".log")));
        for (std::string line; std::getline(log, line);) paths.push_back(line);
        return paths;
    }

   private:
    void write_routes() const {
        const fs::path next = fs::path(routes_file_).concat(".next");
        write_file(next, routes_.dump());
        fs::rename(next, routes_file_);  // never a half-written file for the server to read
    }

    fs::path routes_file_;
    nlohmann::json routes_ = nlohmann::json::object();
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace qyn::testing_support
