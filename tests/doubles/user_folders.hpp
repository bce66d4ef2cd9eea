// A private set of per-user folders for each test: the shell finds its files through HOME and
// the XDG variables, so pointing them into a temporary folder gives every test real files that
// no other test and no user of the machine sees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "files.hpp"

#include "qyn/config/shell_config.hpp"

namespace qyn {

inline void PrintTo(const ShellConfig& config, std::ostream* out) {
    *out << "{serverUrl: "
         << (config.serverUrl ? testing::PrintToString(*config.serverUrl) : "null")
         << ", serverLaunch: "
         << (config.serverLaunch ? std::string(to_text(*config.serverLaunch)) : "null") << "}";
}

}  // namespace qyn

namespace qyn::testing_support {

/// A temporary HOME with XDG_CONFIG_HOME and XDG_DATA_HOME inside it, removed afterwards.
class UserFoldersTest : public ::testing::Test {
   protected:
    static constexpr std::string_view identifier = "app.qyn.test";

    void SetUp() override {
        root_ = folder_.path();
        home_ = root_ / "home";
        config_home_ = root_ / "config";
        data_home_ = root_ / "data";
        fs::create_directories(home_);
        environment_.set("HOME", home_.string());
        environment_.set("XDG_CONFIG_HOME", config_home_.string());
        environment_.set("XDG_DATA_HOME", data_home_.string());
    }

    fs::path config_file() const { return config_home_ / identifier / shell_config_file_name; }

    TempDir folder_;
    fs::path root_;
    fs::path home_;
    fs::path config_home_;
    fs::path data_home_;
    ScopedEnvironment environment_;
};

}  // namespace qyn::testing_support
