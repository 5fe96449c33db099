#pragma once
// Entry points of the message-SDK host library. The agent loads the library
// at run time, creates its single instance with GetJQMsgInstance, registers
// its callbacks, sends through the instance and destroys it again with
// DestoryJQMsgInstance (the export is spelled so).
#include <cstdint>
#include <functional>

namespace CLOUD_MSGSDK {

// The library's log levels; the agent maps 0..4 onto its own log.
enum logLevel : std::int32_t {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
};

// One message: the bytes belong to whoever hands the record over and are
// valid only during that call.
struct _stMsgData {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};

using MsgSdkLogCallback = std::function<void(logLevel level, const char* text)>;
using MsgSdkMessageCallback = std::function<void(_stMsgData& message)>;

// Handed to RegisterCallbacks; the library copies what it keeps.
struct MsgSdkCallbacks {
  std::int32_t reserved = 0;  // always 0
  MsgSdkLogCallback log;
  MsgSdkMessageCallback message;
};

// The library's instance. The order of the operations is the library's
// binary interface: RegisterCallbacks is the second entry, Send the third.
class IMsgInstance {
 public:
  // The library's version text.
  virtual const char* Version() const = 0;
  // 0 on success.
  virtual std::int32_t RegisterCallbacks(const MsgSdkCallbacks* callbacks) = 0;
  // Sends one message; 0 on success.
  virtual std::int32_t Send(const _stMsgData* message) = 0;

 protected:
  ~IMsgInstance() = default;  // destroyed only through DestoryJQMsgInstance
};

}  // namespace CLOUD_MSGSDK

#define MSG_SDK_EXPORT __attribute__((visibility("default")))

extern "C" {
// The library's single instance, created on the first call.
MSG_SDK_EXPORT CLOUD_MSGSDK::IMsgInstance* GetJQMsgInstance();
// Destroys the instance; a later GetJQMsgInstance creates a new one.
MSG_SDK_EXPORT void DestoryJQMsgInstance();
}

// Names of the two exports, for the loader.
inline constexpr const char* kMsgSdkCreateExport = "GetJQMsgInstance";
inline constexpr const char* kMsgSdkDestroyExport = "DestoryJQMsgInstance";
