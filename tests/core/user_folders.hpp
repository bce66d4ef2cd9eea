// A private set of per-user folders for each test: the shell finds its files through HOME and
// the XDG variables, so pointing them into a temporary folder gives every test real files that
// no other test and no user of the machine sees.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "qyn/config/config.hpp"

namespace qyn {

inline void PrintTo(const ShellConfig& config, std::ostream* out) {
    *out << "{serverUrl: "
         << (config.serverUrl ? testing::PrintToString(*config.serverUrl) : "null")
         << ", serverLaunch: "
         << (config.serverLaunch ? std::string(to_text(*config.serverLaunch)) : "null") << "}";
}

}  // namespace qyn

namespace qyn::testing_support {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << "cannot write " << path;
}

/// Sets environment variables for one test and puts the previous values back afterwards.
class ScopedEnvironment {
   public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

   private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* value = std::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

/// A temporary HOME with XDG_CONFIG_HOME and XDG_DATA_HOME inside it, removed afterwards.
class UserFoldersTest : public ::testing::Test {
   protected:
    static constexpr std::string_view identifier = "app.qyn.test";

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qyn-core-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        config_home_ = root_ / "config";
        data_home_ = root_ / "data";
        fs::create_directories(home_);
        environment_.set("HOME", home_.string());
        environment_.set("XDG_CONFIG_HOME", config_home_.string());
        environment_.set("XDG_DATA_HOME", data_home_.string());
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path config_file() const { return config_home_ / identifier / shell_config_file_name; }

    fs::path root_;
    fs::path home_;
    fs::path config_home_;
    fs::path data_home_;
    ScopedEnvironment environment_;
};

}  // namespace qyn::testing_support
