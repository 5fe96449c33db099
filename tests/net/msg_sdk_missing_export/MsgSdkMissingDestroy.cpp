// A message-SDK host library that exports GetJQMsgInstance but lacks
// DestoryJQMsgInstance, for the loader's missing-export case.
#include "libs/msg_sdk_host/MsgSdkHost.h"

namespace {

int g_create_calls = 0;

class IdleInstance final : public CLOUD_MSGSDK::IMsgInstance {
 public:
  const char* Version() const override { return "missing-destroy"; }
  std::int32_t RegisterCallbacks(const CLOUD_MSGSDK::MsgSdkCallbacks*) override { return 0; }
  std::int32_t Send(const CLOUD_MSGSDK::_stMsgData*) override { return 0; }
};

IdleInstance g_instance;

}  // namespace

extern "C" CLOUD_MSGSDK::IMsgInstance* GetJQMsgInstance() {
  ++g_create_calls;
  return &g_instance;
}

// How often the loader created an instance (it must not, without a destroy export).
extern "C" MSG_SDK_EXPORT int MissingDestroyCreateCalls() { return g_create_calls; }
