/*
 * Adapts the IO handler's pump interface to AudioPump: Initialize maps the configuration field by
 * field, with reserved becoming the delay, and Start forwards directly.
 */
#include "src/GameAudioPump.h"

namespace Zephorama::GAMESERVER {

bool GameAudioPump::Initialize(const AudioPumpConfig& config) {
  AudioPumpSettings settings;
  settings.type = config.codec_type;
  settings.device_name = config.device_name;
  settings.delay = config.reserved;
  settings.buffer_size = static_cast<std::int32_t>(config.frame_size);
  settings.sample_rate = static_cast<std::int32_t>(config.sample_rate);
  settings.callback = config.on_chunk;
  return pump_.Initialize(settings);
}

void GameAudioPump::Start() { pump_.Start(); }

}  // namespace Zephorama::GAMESERVER
