#include <gtest/gtest.h>

#include "qyn/config/role.hpp"

TEST(Role, TextForms) { EXPECT_EQ(qyn::to_text(qyn::Role::tv), "tv"); }
