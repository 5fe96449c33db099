#pragma once
// The process's sound devices: the PulseAudio server of the session when one
// answers, otherwise a simulated system that offers the two audio cable
// lines (so the agent runs, without sound, where no server runs). Tests and
// the agent may put a system of their own in place.
#include <memory>

#include "platform/media/audio_endpoints.h"

namespace Zephorama::GAMESERVER {

std::shared_ptr<platform::AudioEndpointSystem> CurrentAudioEndpointSystem();
void SetCurrentAudioEndpointSystem(std::shared_ptr<platform::AudioEndpointSystem> system);

}  // namespace Zephorama::GAMESERVER
