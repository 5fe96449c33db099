#pragma once
// What the core asks of the player-session handler: its life cycle, the
// indexer's orders turned into session work, and the relays towards the
// players. The core holds the handler through this interface, so neither
// side includes the other's class.
#include <cstdint>
#include <optional>
#include <string>

#include "ClientBusinessHandler/ClientBusinessSettings.h"
#include "ClientBusinessHandler/IPlayerRelays.h"

namespace Q9::PROTOCOLS {
class DeviceOpOutput;
class DeviceStatusSync;
class NoticeMSG;
class SendMsg;
class StopAppStream;
class UpdateStream;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class DoGameBusiness_RInner;
class GameAudioData;
class GameBusinessMsg;
class GameNotifyNeedInput;
class GameToClientInner;
class Kick;
class QueryGameBusiness_RInner;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IClientBusinessHandler : public IPlayerRelays {
 public:
  ~IClientBusinessHandler() override = default;

  virtual bool InitializeClientBusinessHandler(const ClientBusinessSettings& settings) = 0;
  // Starts the work and statistics threads; always succeeds.
  virtual void StartThreads() = 0;
  virtual void Stop() = 0;
  virtual void ReleaseRtc() = 0;

  // A framed start message of the manager (link side 4, major 23, minor 3):
  // creates or reuses the context that carries the session.
  virtual void CreateClientContext(const std::string& frame) = 0;
  virtual void StopGame(const Q9::PROTOCOLS::StopAppStream& order) = 0;
  // Applies the indexer's stream update to the running stream; the reason it
  // is refused when a value of it, or of it merged with the running stream, is
  // outside the stream's bounds (nothing is changed then), nothing when taken.
  virtual std::optional<std::string> UpdateStream(const Q9::PROTOCOLS::UpdateStream& order) = 0;
  // A whole received WebRTC frame of the indexer link.
  virtual void OnIndexerRtcMessage(const std::string& frame) = 0;

  virtual void DoKick(const NUX::PROTOCOLS::Kick& kick, std::int32_t index, bool hard) = 0;
  virtual void SendUrlNotice(const Q9::PROTOCOLS::NoticeMSG& notice) = 0;
  virtual void SendGameAudio(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio) = 0;
  virtual void DoBroadcastPlayerInfo() = 0;
  virtual void StartUDSKeepAlive() = 0;
  virtual std::int32_t GetPrimaryClientType() = 0;
};

}  // namespace Zephorama::GAMESERVER
