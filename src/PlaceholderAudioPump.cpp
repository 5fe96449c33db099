/*
 * Keeps a copy of the configuration, logs its device name and reports success without opening a
 * device.
 */
#include "src/PlaceholderAudioPump.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

bool PlaceholderAudioPump::Initialize(const AudioPumpConfig& config) {
  config_ = config;
  ZEB_LOG(corelog::kInfo) << "AudioPump initialized. device:" << config.device_name;
  return true;
}

}  // namespace Zephorama::GAMESERVER
