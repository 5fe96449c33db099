// The loop-back message-SDK host: every message sent through the instance is
// delivered straight back to the registered message callback, from a copy
// the library owns for the duration of the call.
#include <memory>
#include <mutex>
#include <vector>

#include "libs/msg_sdk_host/MsgSdkHost.h"

namespace CLOUD_MSGSDK {
namespace {

class LoopbackInstance final : public IMsgInstance {
 public:
  const char* Version() const override { return "msg-sdk-loopback 1.0"; }

  // Replaces both callbacks together; an empty one is accepted, but Send then fails if it is the
  // message callback.
  std::int32_t RegisterCallbacks(const MsgSdkCallbacks* callbacks) override {
    if (callbacks == nullptr) return -1;
    MsgSdkLogCallback log;
    {
      std::lock_guard<std::mutex> lock(lock_);
      log_ = callbacks->log;
      message_ = callbacks->message;
      log = log_;
    }
    // Called from a local copy after the lock is released: the mutex is not recursive, so a
    // callback that came back into this instance would otherwise deadlock.
    if (log) log(kLogInfo, "message-SDK loop-back ready");
    return 0;
  }

  std::int32_t Send(const _stMsgData* message) override {
    // A null pointer is allowed with length 0: an empty message is still delivered.
    if (message == nullptr || (message->data == nullptr && message->length > 0)) return -1;
    MsgSdkMessageCallback deliver;
    {
      std::lock_guard<std::mutex> lock(lock_);
      deliver = message_;
    }
    if (!deliver) return -1;
    std::vector<std::uint8_t> copy(message->data, message->data + message->length);
    _stMsgData echoed;
    echoed.data = copy.data();
    echoed.length = message->length;
    // Runs on the sender's thread before Send returns; the bytes go away with the vector, so a
    // receiver that needs them later must copy them.
    deliver(echoed);
    return 0;
  }

 private:
  std::mutex lock_;
  MsgSdkLogCallback log_;
  MsgSdkMessageCallback message_;
};

// Guards the creation and reset of g_instance, not calls made through the pointer handed out.
std::mutex g_instance_lock;
std::unique_ptr<LoopbackInstance> g_instance;

}  // namespace
}  // namespace CLOUD_MSGSDK

extern "C" CLOUD_MSGSDK::IMsgInstance* GetJQMsgInstance() {
  std::lock_guard<std::mutex> lock(CLOUD_MSGSDK::g_instance_lock);
  if (!CLOUD_MSGSDK::g_instance) CLOUD_MSGSDK::g_instance = std::make_unique<CLOUD_MSGSDK::LoopbackInstance>();
  return CLOUD_MSGSDK::g_instance.get();
}

// Pointers obtained earlier dangle after this; without an instance it does nothing.
extern "C" void DestoryJQMsgInstance() {
  std::lock_guard<std::mutex> lock(CLOUD_MSGSDK::g_instance_lock);
  CLOUD_MSGSDK::g_instance.reset();
}
