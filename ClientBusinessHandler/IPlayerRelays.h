#pragma once
// What the core relays from the game to the players: media, device states,
// notices, framed packets, the game's business answers and the private
// message channel, plus the player values the core's web reports read. An
// operation a handler does not override reaches no player.
#include <cstdint>
#include <string>

#include "GS_CLIENT.pb.h"

namespace Q9::PROTOCOLS {
class DeviceOpOutput;
class DeviceStatusSync;
class SendMsg;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class DoGameBusiness_RInner;
class EncodedVideoStream;
class EncoderStatus;
class GameBusinessMsg;
class GameNotifyNeedInput;
class GameToClientInner;
class QueryGameBusiness_RInner;
class RenderStatus;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IPlayerRelays {
 public:
  virtual ~IPlayerRelays() = default;

  virtual void SendGameVideo(const NUX::PROTOCOLS::EncodedVideoStream& /*frame*/) {}
  virtual void SendGamepadOutput(const Q9::PROTOCOLS::DeviceOpOutput& /*output*/) {}
  virtual void OnDeviceStatusInfo(const Q9::PROTOCOLS::DeviceStatusSync& /*status*/) {}
  virtual void ForwardPacket(const std::string& /*packet*/) {}
  virtual void SetLatestRenderStatus(const NUX::PROTOCOLS::RenderStatus& /*status*/) {}
  virtual void SetLatestEncoderStatus(const NUX::PROTOCOLS::EncoderStatus& /*status*/) {}
  virtual void SendQueryBusinessList(const NUX::PROTOCOLS::QueryGameBusiness_RInner& /*list*/) {}
  virtual void DoOutGameBusinessResult(const NUX::PROTOCOLS::DoGameBusiness_RInner& /*result*/) {}
  virtual void DoOutGameBusinessMsg(const NUX::PROTOCOLS::GameBusinessMsg& /*message*/) {}
  virtual void SendNeedInputStr(const NUX::PROTOCOLS::GameNotifyNeedInput& /*request*/) {}
  virtual void BroadcastGameToClient(const NUX::PROTOCOLS::GameToClientInner& /*message*/) {}
  virtual void SendMsgSdkMessage(const Q9::PROTOCOLS::SendMsg& /*message*/) {}

  // The game owner's online request (empty before one), the first session
  // id and the save id (-1 before one is known).
  virtual NUX::PROTOCOLS::ClientOnline GetOnlineInfo() { return NUX::PROTOCOLS::ClientOnline(); }
  virtual std::uint32_t FirstSessionId() const { return 0; }
  virtual std::int32_t GetSaveId() const { return -1; }
};

}  // namespace Zephorama::GAMESERVER
