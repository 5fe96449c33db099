#pragma once
// What the core relays to the IO handler: player input, IME requests, the
// output switch, key-frame and video-channel requests towards the game. The
// IO handler is also the host that the game start manager binds each new
// game proxy to.
#include <cstdint>
#include <map>
#include <string>

#include "GameProxy/IGameProxyHost.h"
#include "main/GSInitSettings.h"

namespace Q9::PROTOCOLS {
class DeviceOpInput;
class DeviceOpOutputByType;
class DeviceStatusInfo;
class DeviceStatusSync;
class IMESelect;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class EncodedVideoStream;
class GetVideoStreamChannels_R;
class ModifyLockGameFPS;
class SetVideoStreamChannel;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The game audio that the IO handler captures once a game runs.
struct IOHandlerAudioDevice {
  std::uint32_t wait_video_timeout = 0;
  std::string audio_device_name;
};

class IGSIOHandler : public IGameProxyHost {
 public:
  ~IGSIOHandler() override = default;

  virtual bool IsInitialized() const = 0;
  virtual bool Initialize(const IOHandlerAudioDevice& device,
                          const std::map<std::int32_t, AudioPumpCfg>& audios) = 0;

  virtual bool DispatchDeviceInput(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index,
                                   std::int32_t mode, std::int32_t width, std::int32_t height,
                                   bool force) = 0;
  virtual void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status) = 0;
  virtual void ResetAllInput() = 0;
  // The stop order: the players' input still waiting to be injected is
  // dropped (with a count); releases of held input still go.
  virtual void DropQueuedInput() = 0;
  virtual void RequireIMEList(const std::string& server_language) = 0;
  virtual void IMESelect(const Q9::PROTOCOLS::IMESelect& select) = 0;
  virtual void SyncGameCursor() = 0;
  // Stops passing output and waits until no output call is in flight.
  virtual void PauseOutput() = 0;
  virtual void ResumeOutput() = 0;
  virtual void RequireIFrame(std::uint32_t channel) = 0;
  // `reply_to` addresses a registered game process; 0 for the capture proxy.
  virtual std::int32_t SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                                             std::uint32_t reply_to, const std::string& log_text) = 0;
  virtual void Uninitialize() = 0;
  virtual void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS& request) = 0;
  virtual void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R& channels,
                                      std::uint32_t iga_cc) = 0;

  // The proxy's output entries that pass the output gate on their way to the
  // core; while output is paused they are dropped.
  virtual void OnEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) = 0;
  virtual void OnDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) = 0;
  virtual void OnDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo& status) = 0;
  virtual void OnClientPacket(std::string& packet) = 0;
};

}  // namespace Zephorama::GAMESERVER
