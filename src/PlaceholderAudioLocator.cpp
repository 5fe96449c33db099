#include "src/PlaceholderAudioLocator.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

std::optional<std::string> PlaceholderAudioLocator::GetAudioDevice(std::int32_t line) {
  return "Line " + std::to_string(line) + " (Virtual Audio Cable)";
}

bool PlaceholderAudioLocator::SetDefaultCaptureDeviceByName(const std::string& name) {
  ZEB_LOG(corelog::kInfo) << "[CAudioLocator] simulated audio: default capture device stays, asked for:" << name;
  return true;
}

}  // namespace Zephorama::GAMESERVER
