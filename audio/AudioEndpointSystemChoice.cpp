#include "audio/AudioEndpointSystemChoice.h"

#include <mutex>

#include "audio/AudioLogLevel.h"
#include "common/LogMessage.h"
#include "platform/media/pulse_audio_system.h"
#include "platform/media/simulated_audio_system.h"

namespace Zephorama::GAMESERVER {
namespace {

std::mutex& ChoiceLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<platform::AudioEndpointSystem>& Chosen() {
  static std::shared_ptr<platform::AudioEndpointSystem> system;
  return system;
}

}  // namespace

std::shared_ptr<platform::AudioEndpointSystem> CurrentAudioEndpointSystem() {
  std::lock_guard<std::mutex> hold(ChoiceLock());
  if (!Chosen()) {
    if (auto pulse = platform::PulseAudioSystem::Connect("")) {
      ZEB_LOG(audiolog::kInfo) << "audio devices: PulseAudio server";
      Chosen() = std::move(pulse);
    } else {
      ZEB_LOG(audiolog::kWarning) << "audio devices: no sound server, simulated devices";
      Chosen() = platform::SimulatedAudioSystem::WithCableLines();
    }
  }
  return Chosen();
}

void SetCurrentAudioEndpointSystem(std::shared_ptr<platform::AudioEndpointSystem> system) {
  std::lock_guard<std::mutex> hold(ChoiceLock());
  Chosen() = std::move(system);
}

}  // namespace Zephorama::GAMESERVER
