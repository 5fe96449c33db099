#pragma once
// The agent's private message channel through the message-SDK host library:
// loads the library, creates its instance, registers a log and a message
// callback, passes outgoing messages to it and destroys the instance again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/msg_sdk_host/MsgSdkHost.h"
#include "net/CDLLImport.h"

namespace Zephorama::GAMESERVER {

class CMsgSDKManager {
 public:
  // Receives each delivered message; the bytes are valid only during the call.
  using MessageHandler = std::function<void(const std::uint8_t* data, std::uint32_t length)>;

  static constexpr const char* kLibraryFileName = "msg_sdk_host_x86.so";
  // Result of Init and SendMsg when there is no usable instance or the call is refused.
  static constexpr std::int32_t kFailure = -1;

  // The library beside the running executable.
  static std::string DefaultLibraryPath();

  CMsgSDKManager();
  // Uses the library at this absolute path instead of the default one.
  explicit CMsgSDKManager(std::string library_path);
  ~CMsgSDKManager();

  CMsgSDKManager(const CMsgSDKManager&) = delete;
  CMsgSDKManager& operator=(const CMsgSDKManager&) = delete;

  // Loads the library and registers the callbacks: the library's
  // registration result (0 on success), or kFailure when an export or the
  // instance is missing. Called once, before any SendMsg.
  std::int32_t Init(MessageHandler handler);

  // Passes one message to the library and returns its result. kFailure
  // without an instance or for a negative length (nothing is sent).
  std::int32_t SendMsg(const void* data, std::int32_t length);

  // Destroys the instance once; later calls do nothing.
  void Release();

  // The library's log lines go to the runtime log with the text unchanged.
  static void OnSdkLog(CLOUD_MSGSDK::logLevel level, const char* text);
  // The runtime log level of a library level; nothing for levels above 4.
  static std::optional<int> RuntimeLevelFor(CLOUD_MSGSDK::logLevel level);

  void OnSdkMessage(CLOUD_MSGSDK::_stMsgData& message);

 private:
  using CreateFunction = CLOUD_MSGSDK::IMsgInstance* (*)();
  using DestroyFunction = void (*)();

  CreateFunction create_ = nullptr;
  DestroyFunction destroy_ = nullptr;
  CLOUD_MSGSDK::IMsgInstance* instance_ = nullptr;
  MessageHandler handler_;
  std::string library_path_;
  CDLLImport library_;
};

}  // namespace Zephorama::GAMESERVER
