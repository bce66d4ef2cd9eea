#include "qyn/base/system.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qyn {
namespace {

TEST(ErrorText, IsTheSystemsMessageAndTheNumber) {
    EXPECT_EQ(error_text(20), "Not a directory (os error 20)");
    EXPECT_EQ(error_text(2), "No such file or directory (os error 2)");
}

TEST(ExecutablePath, IsTheRunningProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path.value().filename(), "qyn-unit-tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(path.value()));
}

}  // namespace
}  // namespace qyn
