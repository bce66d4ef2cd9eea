// Real files for the tests: temporary folders, environment variables for their lifetime.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qyn::testing {

namespace fs = std::filesystem;

// Reads raw bytes in binary mode, with no newline translation.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates an existing file. The parent folder must already exist.
inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
   public:
    // mkdtemp replaces the six X's with unique characters and creates the folder, writing the
    // result back into pattern. On failure it throws.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qyn-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    explicit TempDir(const fs::path& parent) {
        std::string pattern = (parent / "qyn-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Removes the whole tree and ignores errors, so the destructor never throws.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object ever removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

/// Sets an environment variable for its lifetime, then puts the old value back.
class ScopedEnv {
   public:
    // Only the pointer is stored, so name must stay valid for the object's whole lifetime.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset before is unset again, not left set to an empty value.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

   private:
    const char* name_;
    std::optional<std::string> old_;
};

/// Sets the variable to a fresh folder below parent named like the variable.
inline std::unique_ptr<ScopedEnv> folder_variable(const fs::path& parent, const char* name) {
    // create_directories also succeeds when the folder already exists. For example, parent /tmp/a
    // with name "HOME" gives /tmp/a/HOME.
    fs::create_directories(parent / name);
    return std::make_unique<ScopedEnv>(name, (parent / name).string());
}

}  // namespace qyn::testing
