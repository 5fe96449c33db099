// The environment setting that chooses the RTC engine library: only the two
// known file names ever come out, and anything unknown keeps the default.
#include <gtest/gtest.h>

#include "src/RtcEngineChoice.h"
#include "support/runtime_log_capture.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

TEST(RtcEngineChoice, OnlyKnownNamesChooseAnEngine) {
  struct Case {
    const char* value;
    const char* library;
  };
  const Case cases[] = {
      {nullptr, "jqrtc.so"},        {"", "jqrtc.so"},         {"loopback", "jqrtc.so"},
      {"webrtc", "jqrtc_webrtc.so"}, {"WEBRTC", "jqrtc.so"},   {"../../tmp/evil", "jqrtc.so"},
      {"webrtc ", "jqrtc.so"},       {"/abs/jqrtc_webrtc.so", "jqrtc.so"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zg::RtcEngineLibraryName(c.value), c.library) << (c.value ? c.value : "(unset)");
  }
}

TEST(RtcEngineChoice, AnUnknownValueIsLogged) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(zg::RtcEngineLibraryName("quantum"), "jqrtc.so");
  EXPECT_EQ(log.Of("ZEB_RTC_ENGINE has no engine named 'quantum'"), 1u);
}

}  // namespace
