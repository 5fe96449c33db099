#include "audio/CAudioLocator.h"

#include "audio/AudioEndpointSystemChoice.h"
#include "audio/AudioLogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

CAudioLocator::CAudioLocator(std::shared_ptr<platform::AudioEndpointSystem> system)
    : system_(system ? std::move(system) : CurrentAudioEndpointSystem()) {}

std::optional<std::string> CAudioLocator::GetAudioDevice(std::int32_t line) {
  const auto endpoints = system_->ListEndpoints(platform::AudioFlow::kCapture);
  if (!endpoints) {
    ZEB_LOG(audiolog::kError) << "[CAudioLocator::GetAudioDevice] Can not locate winmm.dll";
    return std::nullopt;
  }
  const std::string number = " " + std::to_string(line) + " ";
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    const std::string& name = endpoint.friendly_name;
    if (name.find("(Virtual Audio Cable)") != std::string::npos && name.find(number) != std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

bool CAudioLocator::SetDefaultCaptureDeviceByName(const std::string& name) {
  const auto endpoints = system_->ListEndpoints(platform::AudioFlow::kRender);
  if (!endpoints) return false;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    if (endpoint.friendly_name != name) continue;
    ZEB_LOG(audiolog::kInfo) << "set device default:" << name;
    if (system_->SetDefaultEndpoint(platform::AudioFlow::kRender, endpoint.id) != platform::AudioCallResult::kOk) {
      return false;
    }
    ZEB_LOG(audiolog::kInfo) << "[CAudioLocator::SetDefaultCaptureDevice] SetDefaultEndpoint is success";
    return true;
  }
  return false;
}

}  // namespace Zephorama::GAMESERVER
