// Where one running copy is found when the session has no runtime folder, and what a later
// start hands over to it.
#include "posix/single_instance.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "files.hpp"
#include "qyn/desktop/errors.hpp"

namespace qyn::desktop::posix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;

/// A session without XDG_RUNTIME_DIR, whose cache folder is a fresh one of the test's own.
class WithoutRuntimeFolder : public ::testing::Test {
   protected:
    void SetUp() override {
        environment_.unset("XDG_RUNTIME_DIR");
        environment_.set("XDG_CACHE_HOME", cache_.string());
    }

    TempDir scratch_;
    fs::path cache_ = scratch_.path() / "cache";
    fs::path runtime_ = cache_ / "qyn-runtime";
    ScopedEnvironment environment_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

/// The starts a running copy was handed, waited for.
class HandedOver {
   public:
    void operator()(SecondStart start) {
        std::lock_guard lock(lock_);
        start_ = std::move(start);
        arrived_.notify_all();
    }

    std::optional<SecondStart> wait() {
        std::unique_lock lock(lock_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return start_.has_value(); });
        return start_;
    }

   private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::optional<SecondStart> start_;
};

TEST_F(WithoutRuntimeFolder, TheSlotIsAPrivateFolderInTheCacheAndALaterStartReachesIt) {
    SingleInstance running("app.qyn.test", "qyn-admin");
    ASSERT_EQ(running.claim({{"qyn-admin"}, "/"}), SingleInstance::Claim::first);
    EXPECT_EQ(mode_of(cache_), 0700u);
    EXPECT_EQ(mode_of(runtime_), 0700u);
    HandedOver handed_over;
    running.serve(std::ref(handed_over));

    // A folder and an argument named in Latin-1 are bytes that are not UTF-8: they arrive
    // replaced instead of failing the later start.
    SingleInstance later("app.qyn.test", "qyn-admin");
    EXPECT_EQ(later.claim({{"qyn-admin", "caf\xE9"}, "/srv/Kasse-\xE4"}),
              SingleInstance::Claim::handed_over);
    const auto start = handed_over.wait();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->argv, (std::vector<std::string>{"qyn-admin", "caf\uFFFD"}));
    EXPECT_EQ(start->cwd, "/srv/Kasse-\uFFFD");
}

/// A running qyn-tv that answers later starts.
class ARunningCopy : public WithoutRuntimeFolder {
   protected:
    void SetUp() override {
        WithoutRuntimeFolder::SetUp();
        running_.emplace("app.qyn.test", "qyn-tv");
        ASSERT_EQ(running_->claim({{"qyn-tv"}, "/"}), SingleInstance::Claim::first);
        running_->serve(std::ref(handed_over_));
    }

    HandedOver handed_over_;
    std::optional<SingleInstance> running_;
};

// A Wayland compositor lets the running copy's window take the focus only with the token the
// launcher gave the later start.
TEST_F(ARunningCopy, IsHandedTheLaunchersActivationToken) {
    SingleInstance later("app.qyn.test", "qyn-tv");
    EXPECT_EQ(later.claim({{"qyn-tv"}, "/home/shop", "sway-token-42"}),
              SingleInstance::Claim::handed_over);
    const auto start = handed_over_.wait();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->activation_token, "sway-token-42");
}

TEST_F(ARunningCopy, TakesAStartFromACopyThatSendsNoToken) {
    // What a copy of before tokens travelled sends: the command line and the folder alone.
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime_ / "app.qyn.test.qyn-tv.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_TRUE(write_all(peer.get(), R"({"argv":["qyn-tv"],"cwd":"/"})"));
    ::shutdown(peer.get(), SHUT_WR);
    const auto start = handed_over_.wait();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->argv, std::vector<std::string>{"qyn-tv"});
    EXPECT_EQ(start->activation_token, "");
}

struct FoundCase {
    std::string name;
    /// Makes what a start then finds where its private folder belongs.
    std::function<void(const fs::path& runtime, const fs::path& scratch)> make;
    bool needs_root = false;

    friend void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.name; }
};

class FoundInPlace : public WithoutRuntimeFolder,
                     public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundInPlace, IsRefused) {
    if (GetParam().needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    fs::create_directories(cache_);
    GetParam().make(runtime_, scratch_.path());
    try {
        SingleInstance instance("app.qyn.test", "qyn-admin");
        FAIL() << "a start used it";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the folder " + runtime_.string() + " is not this user's private folder");
    }
}

const FoundCase found_cases[] = {
    {"a_link_to_a_private_folder",
     [](const fs::path& runtime, const fs::path& scratch) {
         fs::create_directory(scratch / "elsewhere");
         fs::permissions(scratch / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(scratch / "elsewhere", runtime);
     }},
    {"a_folder_others_may_enter",
     [](const fs::path& runtime, const fs::path&) {
         fs::create_directory(runtime);
         fs::permissions(runtime,
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
     }},
    {"a_file",
     [](const fs::path& runtime, const fs::path&) { testing_support::write_file(runtime, ""); }},
    {"another_users_folder",
     [](const fs::path& runtime, const fs::path&) {
         fs::create_directory(runtime);
         fs::permissions(runtime, fs::perms::owner_all);
         const passwd* other = ::getpwnam("nobody");
         ASSERT_NE(other, nullptr);
         ASSERT_EQ(::chown(runtime.c_str(), other->pw_uid, other->pw_gid), 0);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Table, FoundInPlace, ::testing::ValuesIn(found_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn::desktop::posix
