#pragma once
// Stands in for the game audio capture until it exists: it keeps its
// configuration and never delivers a chunk.
#include "src/IAudioPump.h"

namespace Zephorama::GAMESERVER {

class PlaceholderAudioPump : public IAudioPump {
 public:
  bool Initialize(const AudioPumpConfig& config) override;
  void Start() override {}

 private:
  AudioPumpConfig config_;
};

}  // namespace Zephorama::GAMESERVER
