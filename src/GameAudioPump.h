#pragma once
// The IO handler's audio pump on the game audio capture of this host.
#include <memory>

#include "audio/AudioPump.h"
#include "src/IAudioPump.h"

namespace Zephorama::GAMESERVER {

class GameAudioPump : public IAudioPump {
 public:
  bool Initialize(const AudioPumpConfig& config) override;
  void Start() override;

 private:
  AudioPump pump_;
};

}  // namespace Zephorama::GAMESERVER
