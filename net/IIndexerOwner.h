#pragma once
// What the indexer link needs of the core that owns it: its event queue, its
// state, the handlers of the indexer's orders and two values. The core
// implements it; the endpoint calls it from its own threads.
#include <cstdint>
#include <string>

#include "common/DelayedEventQueue.h"

namespace Q9::PROTOCOLS {
class StartAppStream;
class StopAppStream;
class UpdateStream;
class UpdateStream_R;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The core's heartbeat event: its handling sends one heartbeat to the indexer.
constexpr std::int32_t kEventIndexerHeartbeat = 1024;

class IIndexerOwner {
 public:
  virtual ~IIndexerOwner() = default;

  // The core's delayed events (GameServerEvent).
  virtual void PostEvent(const DelayedEvent& event) = 0;
  virtual void CancelEvent(std::int32_t event_id) = 0;

  // True while a game runs (the game-started state).
  virtual bool IsGameStarted() const = 0;

  // The indexer's orders, each with its own copy of the message; a WebRTC
  // message comes as the whole received frame, header included.
  virtual void OnIndexerStartAppStream(const Q9::PROTOCOLS::StartAppStream& message) = 0;
  virtual void OnIndexerStopAppStream(const Q9::PROTOCOLS::StopAppStream& message) = 0;
  // The stream update's answer comes filled as a success; a refusal writes
  // its code and text into it.
  virtual void OnIndexerUpdateStream(const Q9::PROTOCOLS::UpdateStream& message,
                                     Q9::PROTOCOLS::UpdateStream_R& reply) = 0;
  virtual void OnIndexerWebrtcMessage(const std::string& frame) = 0;

  // A new play token for the indexer's token request.
  virtual std::string RenewPlayToken() = 0;

  // The container id of the initialisation data.
  virtual std::int64_t ContainerId() const = 0;
};

}  // namespace Zephorama::GAMESERVER
