#pragma once
// The process's sound devices: the PulseAudio server of the session. Without
// an answering server there are none (null): the agent then runs without
// game sound and without the players' microphone, and says so once, with
// the reason, at error level. Tests put a system of their own in place.
#include <memory>

#include "platform/media/audio_endpoints.h"

namespace Zephorama::GAMESERVER {

std::shared_ptr<platform::AudioEndpointSystem> CurrentAudioEndpointSystem();
void SetCurrentAudioEndpointSystem(std::shared_ptr<platform::AudioEndpointSystem> system);

}  // namespace Zephorama::GAMESERVER
