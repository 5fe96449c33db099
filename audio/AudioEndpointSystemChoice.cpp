/*
 * Holds one sound system for the whole process, picked at the first request and shared by later
 * ones. The outer optional tells "not tried yet" from "tried, none there", and both public
 * functions reach it under ChoiceLock().
 */
#include "audio/AudioEndpointSystemChoice.h"

#include <mutex>
#include <optional>
#include <string>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/media/pulse_audio_system.h"

namespace Zephorama::GAMESERVER {
namespace {

std::mutex& ChoiceLock() {
  static std::mutex lock;
  return lock;
}

// Empty until the first use; then the server, or null when none answered.
std::optional<std::shared_ptr<platform::AudioEndpointSystem>>& Chosen() {
  static std::optional<std::shared_ptr<platform::AudioEndpointSystem>> system;  // guarded by ChoiceLock()
  return system;
}

}  // namespace

std::shared_ptr<platform::AudioEndpointSystem> CurrentAudioEndpointSystem() {
  // Held while connecting as well, so callers arriving meanwhile wait and get the same result
  // instead of opening a second connection.
  std::lock_guard<std::mutex> hold(ChoiceLock());
  if (!Chosen()) {
    std::string failure;
    std::shared_ptr<platform::PulseAudioSystem> pulse =
        platform::PulseAudioSystem::Connect("", std::chrono::seconds(2), &failure);
    if (pulse) {
      ZEB_LOG(loglevel::kInfo) << "audio devices: PulseAudio server";
    } else {
      ZEB_LOG(loglevel::kError) << "audio devices: no sound server answers (" << failure
                                << "): the game's sound is not captured and no player audio is played";
    }
    // A null result is stored too, so a failed attempt is neither repeated nor logged again.
    Chosen() = std::move(pulse);
  }
  return *Chosen();
}

void SetCurrentAudioEndpointSystem(std::shared_ptr<platform::AudioEndpointSystem> system) {
  std::lock_guard<std::mutex> hold(ChoiceLock());
  if (system) {
    Chosen() = std::move(system);
  } else {
    // Empties the optional instead of storing a null system, so the next request connects anew.
    Chosen().reset();
  }
}

}  // namespace Zephorama::GAMESERVER
