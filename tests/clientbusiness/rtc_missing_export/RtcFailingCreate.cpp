// An RTC engine library with every export whose create makes no engine: the
// loader refuses it, as it refuses one that cannot be loaded.
#include "libs/rtc_engine/RtcEngine.h"

extern "C" {
JQ_RTC_EXPORT jq::IRtcEngine* createJQRtcEngine() { return nullptr; }
JQ_RTC_EXPORT void destroyJQRtcEngine(jq::IRtcEngine*) {}
JQ_RTC_EXPORT const char* getJQRtcEngineVersion() { return "failing-create"; }
}
