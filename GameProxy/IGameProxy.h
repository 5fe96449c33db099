#pragma once
// What the core and the game start manager ask of the code that runs a game:
// start, stop and quit it, change the display resolution, inject the
// players' input, configure the video stream channels, and pass the game's
// end back. The facade (CGameProxy) forwards to the one implementation; the
// implementation reads its configuration and callbacks from its owner.
#include <cstdint>
#include <optional>
#include <string>

#include "GameProxy/GameLaunchRecord.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "GameProxy/GameProxyCfg.h"
#include "GameProxy/ProxyInputRecords.h"

namespace NUX::PROTOCOLS {
class GenIFrame;
class ModifyLockGameFPS;
class GameResolution;
class PaasConfigInfo;
class InputOPDataInner;
class IMEStatusNotify;
class XInputData;
class GameAudioData;
class SetVideoStreamChannel;
class GetVideoStreamChannels_R;
}  // namespace NUX::PROTOCOLS

namespace Q9::PROTOCOLS {
class DeviceInputKeyboard;
class DeviceInputMouse;
class DeviceInputIME;
class DeviceInputTouchPad;
class IMESelect;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

// How the proxy starts a game. Every start runs at once and restores the
// display at the end.
struct ProxyStartOptions {
  bool start_now = true;      // read by no implementation
  bool keep_display = false;  // true: the display resolution is neither set nor saved
};

class IGameProxy {
 public:
  // `owner` is the facade whose records the implementation reads.
  virtual bool Initialize(IGameProxy* owner) = 0;
  virtual bool StartGame(const std::string& game_xml_path, std::int32_t container_id,
                         const std::string& pass_through, const GameLaunchRecord& launch,
                         const ProxyStartOptions& options) = 0;
  virtual bool StopGame() = 0;
  virtual bool TerminateGameProcess() = 0;
  virtual bool QuitGame() = 0;
  virtual void GenIFrame(const NUX::PROTOCOLS::GenIFrame& request) = 0;
  virtual void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS& request) = 0;
  virtual void AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution) = 0;
  virtual bool SetPaasConfig(const NUX::PROTOCOLS::PaasConfigInfo& config) = 0;
  virtual void InputOpMouse(const NUX::PROTOCOLS::InputOPDataInner& input) = 0;
  virtual void InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input) = 0;
  virtual void InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) = 0;
  virtual void InputGamepad(const XInputGamepadState& state) = 0;
  virtual void InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify& notify) = 0;
  virtual void InputIMEText(const Q9::PROTOCOLS::DeviceInputIME& input) = 0;
  virtual void InputXInputData(const NUX::PROTOCOLS::XInputData& input) = 0;
  virtual void InputMultiTouchData(const Q9::PROTOCOLS::DeviceInputTouchPad& input) = 0;
  virtual void InputMicrophoneData(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) = 0;
  virtual void InputAudioDataToCard(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) = 0;
  virtual void SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                                     std::uint32_t pass_through) = 0;
  virtual void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R& channels,
                                      std::uint32_t iga_cc) = 0;
  virtual void Reserved1(std::uint32_t value) = 0;
  virtual void Reserved2(std::uint32_t value) = 0;
  virtual void Reserved3(std::uint32_t value) = 0;
  virtual void OnGameExit(std::uint32_t exit_code) = 0;
  virtual bool Reserved4() = 0;
  virtual bool OnFirstStreaming() = 0;
  virtual GameProxyCfg& GetProxyCfg() = 0;
  virtual GameProxyCallbacks& GetCallbacks() = 0;
  virtual void SyncGameCursor() = 0;
  virtual void IMERequireList(std::string language) = 0;
  virtual void IMESelect(Q9::PROTOCOLS::IMESelect select) = 0;
  virtual void SetAudioDevice(const std::string& device_name) = 0;
  virtual void RestoreResolution() = 0;
  // True when a normal exit code is configured; `exit_code` (may be null)
  // receives it, or 0.
  virtual bool GetNormalExitCode(std::int32_t* exit_code) = 0;
  virtual bool HandleGameExit() = 0;
  virtual void ResetKeyState() = 0;
  // The exit code of a game that has ended by itself (128 + the signal for
  // one ended by a signal); nothing while it runs or when none was started.
  virtual std::optional<std::int32_t> EndedGameExitCode() const { return std::nullopt; }

 protected:
  // Owners hold implementations through their own types (shared pointers of
  // the concrete class or of CGameProxyBase), never delete through this one.
  ~IGameProxy() = default;
};

}  // namespace Zephorama::GAMESERVER
