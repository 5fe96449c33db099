/*
 * Captures standard error to check that a debug line comes out unchanged with one newline added.
 */
#include "platform/debug_output.h"

#include <gtest/gtest.h>

namespace zp = Zephorama::platform;

TEST(DebugOutput, WritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  zp::OutputDebugLine("[ZEB]Server starting...");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ZEB]Server starting...\n");
}
