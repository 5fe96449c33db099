/*
 * Checks how the system root is taken from the environment and how paths are built from it, then
 * the running program's own path and the plain text handling of paths.
 */
#include "platform/system_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zp = Zephorama::platform;

namespace {

class SystemRootEnv : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so a value left set would change the root for later
  // tests.
  void TearDown() override { ::unsetenv("ZEB_SYSTEM_ROOT"); }
};

}  // namespace

TEST_F(SystemRootEnv, RootIsSlashUnlessEnvironmentNamesAFolder) {
  ::unsetenv("ZEB_SYSTEM_ROOT");
  EXPECT_EQ(zp::SystemRoot(), "/");
  ::setenv("ZEB_SYSTEM_ROOT", "", 1);
  // An empty value counts the same as an unset one.
  EXPECT_EQ(zp::SystemRoot(), "/");
  ::setenv("ZEB_SYSTEM_ROOT", "/tmp/zeb-root", 1);
  EXPECT_EQ(zp::SystemRoot(), "/tmp/zeb-root");
}

TEST_F(SystemRootEnv, FixedWindowsLocationMapsBelowTheRoot) {
  ::setenv("ZEB_SYSTEM_ROOT", "/tmp/zeb-root", 1);
  // The drive prefix is dropped, backslashes become slashes, and the rest is placed below the
  // root.
  EXPECT_EQ(zp::MapFixedWindowsPath("C:\\qz-config\\container_config.xml"),
            "/tmp/zeb-root/qz-config/container_config.xml");
  ::unsetenv("ZEB_SYSTEM_ROOT");
  EXPECT_EQ(zp::MapFixedWindowsPath("C:\\qz-config\\container_config.xml"),
            "/qz-config/container_config.xml");
}

TEST(ExecutablePaths, FolderHoldsTheRunningExecutable) {
  const auto path = zp::ExecutablePath();
  ASSERT_FALSE(path.empty());
  // Ties the test to its program name: renaming the executable makes this fail.
  EXPECT_EQ(path.filename(), "platform_tests");
  EXPECT_EQ(zp::ExecutableFolder(), path.parent_path());
}

TEST(PathText, JoinAndAbsolute) {
  EXPECT_EQ(zp::JoinPath("/var/log", "x.log"), "/var/log/x.log");
  // A slash already at the end of the folder is not doubled.
  EXPECT_EQ(zp::JoinPath("/var/log/", "x.log"), "/var/log/x.log");
  EXPECT_TRUE(zp::IsAbsolutePath("/a"));
  EXPECT_FALSE(zp::IsAbsolutePath("a/b"));
  EXPECT_FALSE(zp::IsAbsolutePath(""));
  EXPECT_FALSE(zp::IsAbsolutePath("C:\\a"));
}
