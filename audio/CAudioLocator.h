#pragma once
// The audio device helpers of the game server: finds the audio cable's
// capture device for a line, makes a render endpoint the default, and finds
// the render endpoints the game audio is recorded from.
#include <memory>

#include "audio/IAudioLocator.h"
#include "platform/media/audio_endpoints.h"

namespace Zephorama::GAMESERVER {

class CAudioLocator : public IAudioLocator {
 public:
  // Without a system the process's current one is used (none without a
  // sound server).
  explicit CAudioLocator(std::shared_ptr<platform::AudioEndpointSystem> system = nullptr);

  bool HasSoundServer() override { return system_ != nullptr; }
  // The first capture endpoint whose name holds "(Virtual Audio Cable)" and
  // the line number between blanks.
  std::optional<std::string> GetAudioDevice(std::int32_t line) override;
  // Makes the render endpoint of that exact friendly name the default.
  bool SetDefaultCaptureDeviceByName(const std::string& name) override;
  RenderEndpointLookup GetDefaultRenderEndpoint() override;
  RenderEndpointLookup FindRenderEndpoint(const std::string& name) override;

 private:
  std::shared_ptr<platform::AudioEndpointSystem> system_;
};

}  // namespace Zephorama::GAMESERVER
