#pragma once
// Stands in for the audio device helpers until the audio subsystem exists:
// the host's audio layer is simulated, so its cable is always present.
#include "audio/IAudioLocator.h"

namespace Zephorama::GAMESERVER {

class PlaceholderAudioLocator : public IAudioLocator {
 public:
  // "Line <n> (Virtual Audio Cable)"
  std::optional<std::string> GetAudioDevice(std::int32_t line) override;
  bool SetDefaultCaptureDeviceByName(const std::string& name) override;
};

}  // namespace Zephorama::GAMESERVER
