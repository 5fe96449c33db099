// An RTC engine library that lacks the destroy export: the loader refuses it.
#include "libs/rtc_engine/RtcEngine.h"

extern "C" {
JQ_RTC_EXPORT jq::IRtcEngine* createJQRtcEngine() { return nullptr; }
JQ_RTC_EXPORT const char* getJQRtcEngineVersion() { return "missing-destroy"; }
}
