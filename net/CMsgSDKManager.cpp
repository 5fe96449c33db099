/*
 * Binds a run-time loaded library to the agent: Init resolves the create and destroy exports,
 * creates the instance and registers two callbacks, after which SendMsg passes data out while
 * OnSdkMessage and OnSdkLog carry data in. The registered message callback captures this object,
 * so the object must stay alive until Release has destroyed the instance. The exports and the
 * instance belong to the library, so it is freed last.
 */
#include "net/CMsgSDKManager.h"

#include <utility>

#include "common/LogMessage.h"
#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kRuntimeInfo = 2;
constexpr int kRuntimeWarn = 3;
constexpr int kRuntimeError = 4;

}  // namespace

std::string CMsgSDKManager::DefaultLibraryPath() {
  return (platform::ExecutableFolder() / kLibraryFileName).string();
}

CMsgSDKManager::CMsgSDKManager() : CMsgSDKManager(DefaultLibraryPath()) {}

CMsgSDKManager::CMsgSDKManager(std::string library_path) : library_path_(std::move(library_path)) {}

CMsgSDKManager::~CMsgSDKManager() {
  // The instance goes first, while handler_ is still set, so that a message delivered up to then
  // still finds it.
  Release();
  handler_ = nullptr;
  library_.FreeDll();  // last: nothing of the library may run after this
}

std::int32_t CMsgSDKManager::Init(MessageHandler handler) {
  // A missing library shows as missing exports.
  library_.Load(library_path_);
  create_ = reinterpret_cast<CreateFunction>(library_.GetProc(kMsgSdkCreateExport));
  destroy_ = reinterpret_cast<DestroyFunction>(library_.GetProc(kMsgSdkDestroyExport));
  if (create_ == nullptr || destroy_ == nullptr) return kFailure;

  instance_ = create_();
  if (instance_ == nullptr) return kFailure;

  // Stored before registration so that no delivered message finds it missing.
  handler_ = std::move(handler);
  CLOUD_MSGSDK::MsgSdkCallbacks callbacks;
  callbacks.reserved = 0;
  callbacks.log = &CMsgSDKManager::OnSdkLog;
  callbacks.message = [this](CLOUD_MSGSDK::_stMsgData& message) { OnSdkMessage(message); };
  return instance_->RegisterCallbacks(&callbacks);
}

std::int32_t CMsgSDKManager::SendMsg(const void* data, std::int32_t length) {
  // The sign check must precede the cast below: -1 would otherwise become a length of 4294967295.
  if (instance_ == nullptr || length < 0) return kFailure;
  CLOUD_MSGSDK::_stMsgData message;
  message.data = static_cast<const std::uint8_t*>(data);
  message.length = static_cast<std::uint32_t>(length);
  return instance_->Send(&message);
}

void CMsgSDKManager::Release() {
  // destroy_ doubles as the mark of a release still to do: it is cleared below, so the
  // destructor's call after an explicit Release returns here.
  if (destroy_ == nullptr) return;
  destroy_();
  create_ = nullptr;
  destroy_ = nullptr;
  instance_ = nullptr;
}

std::optional<int> CMsgSDKManager::RuntimeLevelFor(CLOUD_MSGSDK::logLevel level) {
  switch (static_cast<std::uint32_t>(level)) {
    case CLOUD_MSGSDK::kLogTrace:
    case CLOUD_MSGSDK::kLogDebug:
    case CLOUD_MSGSDK::kLogInfo:
      return kRuntimeInfo;
    case CLOUD_MSGSDK::kLogWarn:
      return kRuntimeWarn;
    case CLOUD_MSGSDK::kLogError:
      return kRuntimeError;
    default:
      return std::nullopt;
  }
}

void CMsgSDKManager::OnSdkLog(CLOUD_MSGSDK::logLevel level, const char* text) {
  // Levels outside the five known ones map to nothing, and such lines are dropped, as are null
  // texts.
  const std::optional<int> runtime_level = RuntimeLevelFor(level);
  if (!runtime_level || text == nullptr) return;
  ZEB_LOG(*runtime_level) << text;
}

void CMsgSDKManager::OnSdkMessage(CLOUD_MSGSDK::_stMsgData& message) {
  if (handler_) handler_(message.data, message.length);
}

}  // namespace Zephorama::GAMESERVER
