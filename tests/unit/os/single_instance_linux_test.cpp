// Where the slots are on Linux when the session has no runtime folder: a private folder of the
// user's own in the cache folder, and nothing else that is found in its place.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "files.hpp"
#include "qyn/os/single_instance.hpp"

namespace qyn::os {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;

/// A session without XDG_RUNTIME_DIR, whose cache folder is a fresh one of the test's own.
class WithoutRuntimeFolder : public ::testing::Test {
   protected:
    // Each test starts with no runtime folder and a cache folder that does not exist yet.
    void SetUp() override {
        environment_.unset("XDG_RUNTIME_DIR");
        environment_.set("XDG_CACHE_HOME", cache_.string());
    }

    TempDir scratch_;
    // Declared after scratch_, so scratch_ is built first and its path is there to build on.
    fs::path cache_ = scratch_.path() / "cache";
    // Where a start is expected to keep its slots when the session's runtime folder is missing or
    // passed over.
    fs::path runtime_ = cache_ / "qyn-runtime";
    ScopedEnvironment environment_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // lstat does not follow links, so a link is seen as a link and not its target; 07777 keeps the
    // permission and special bits, and a missing path gives 0.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(WithoutRuntimeFolder, TheSlotIsInAPrivateFolderInTheCache) {
    auto running = SingleInstance::open("app.qyn.test", "qyn-admin");
    ASSERT_TRUE(running) << running.error();
    // The address is the folder, then the identifier and executable joined by a dot, with ".sock".
    EXPECT_EQ(running.value().address(), (runtime_ / "app.qyn.test.qyn-admin.sock").string());
    // open made both the cache folder and its private folder, each 0700.
    EXPECT_EQ(mode_of(cache_), 0700u);
    EXPECT_EQ(mode_of(runtime_), 0700u);

    SingleInstance& first = running.value();
    ASSERT_EQ(first.claim({{"qyn-admin"}, "/", ""}).value(), SingleInstance::Claim::first);
    // Serving lets the later claim below hand over instead of finding a copy that does not answer.
    ASSERT_TRUE(first.serve([](SecondStart) {}));
    auto later = SingleInstance::open("app.qyn.test", "qyn-admin");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later.value().claim({{"qyn-admin"}, "/", ""}).value(),
              SingleInstance::Claim::handed_over);
}

TEST_F(WithoutRuntimeFolder, ARuntimeFolderOthersMayEnterIsPassedOver) {
    const fs::path shared = scratch_.path() / "shared-runtime";
    fs::create_directory(shared);
    // owner_all | others_all lets others into the folder, which rules it out as a runtime folder.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::others_all);
    environment_.set("XDG_RUNTIME_DIR", shared.string());
    const auto running = SingleInstance::open("app.qyn.test", "qyn-admin");
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(fs::path(running.value().address()).parent_path(), runtime_);
}

TEST_F(WithoutRuntimeFolder, APathTooLongForASocketIsRefused) {
    // 120 characters plus ".qyn-admin.sock" already pass the 108 bytes a Linux socket path may
    // take, whatever the folder.
    const std::string identifier(120, 'i');
    const auto refused = SingleInstance::open(identifier, "qyn-admin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the single-instance socket path is too long: " +
                                   (runtime_ / (identifier + ".qyn-admin.sock")).string());
}

struct FoundCase {
    std::string name;
    /// Makes what a start then finds where its private folder belongs.
    std::function<void(const fs::path& runtime, const fs::path& scratch)> make;
    // Set for a case that gives a folder to another owner.
    bool needs_root = false;

    friend void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.name; }
};

class FoundInPlace : public WithoutRuntimeFolder,
                     public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundInPlace, IsRefused) {
    if (GetParam().needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder away";
    // With the cache in place, each case's make can put its entry straight where the private
    // folder goes.
    fs::create_directories(cache_);
    GetParam().make(runtime_, scratch_.path());
    const auto refused = SingleInstance::open("app.qyn.test", "qyn-admin");
    ASSERT_FALSE(refused) << "a start used it";
    EXPECT_EQ(refused.error(),
              "the folder " + runtime_.string() + " is not this user's private folder");
}

const FoundCase found_cases[] = {
    {"a_link_to_a_private_folder",
     [](const fs::path& runtime, const fs::path& scratch) {
         fs::create_directory(scratch / "elsewhere");
         fs::permissions(scratch / "elsewhere", fs::perms::owner_all);
         // The target is itself private, so the refusal is of the link as such.
         fs::create_directory_symlink(scratch / "elsewhere", runtime);
     }},
    {"a_folder_others_may_enter",
     [](const fs::path& runtime, const fs::path&) {
         fs::create_directory(runtime);
         // Group and others may pass through the folder, though not list it.
         fs::permissions(runtime,
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
     }},
    {"a_file",
     [](const fs::path& runtime, const fs::path&) { testing_support::write_file(runtime, ""); }},
    {"another_users_folder",
     [](const fs::path& runtime, const fs::path&) {
         fs::create_directory(runtime);
         fs::permissions(runtime, fs::perms::owner_all);
         // An ASSERT here only leaves the lambda; its failure still fails the test.
         const passwd* other = ::getpwnam("nobody");
         ASSERT_NE(other, nullptr);
         ASSERT_EQ(::chown(runtime.c_str(), other->pw_uid, other->pw_gid), 0);
     },
     true},
};

// Each case's name becomes its test's name, so the names use underscores only.
INSTANTIATE_TEST_SUITE_P(Table, FoundInPlace, ::testing::ValuesIn(found_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qyn::os
