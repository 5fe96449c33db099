#pragma once
// Where the IO handler delivers what passes its output gate: the game's
// encoded video, gamepad output, device states, framed packets for the
// players and the encoded game audio. The core implements it.
#include <cstdint>
#include <string>

namespace Q9::PROTOCOLS {
class DeviceOpOutputByType;
class DeviceStatusInfo;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class EncodedVideoStream;
class GameAudioData;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IGSIOHandlerOwner {
 public:
  virtual ~IGSIOHandlerOwner() = default;

  virtual void OnIGAOutEncVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) = 0;
  virtual void OnIGAOutDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) = 0;
  virtual void OnIGAOutDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo& status) = 0;
  virtual void OnIGAOutClientPacket(std::string& packet) = 0;
  virtual bool OnGameAudioData(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio) = 0;
};

}  // namespace Zephorama::GAMESERVER
