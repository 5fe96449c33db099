#pragma once
// The per-start facade the core talks to: keeps its own copies of the proxy
// configuration and the callback table, creates the implementation that fits
// the capture mode, forwards to it, and runs the exit sequence (the
// implementation's exit handling, then the game-exit callback).
#include <cstdint>
#include <functional>
#include <memory>

#include "GameProxy/CGameProxyBase.h"
#include "GameProxy/IGameProxy.h"

namespace Zephorama::GAMESERVER {

// The capture mode with an implementation (frame-buffer capture).
constexpr std::int32_t kCaptureModeFrameBuffer = 3;

class CGameProxy : public IGameProxy, public std::enable_shared_from_this<CGameProxy> {
 public:
  // Makes the implementation for a capture mode; empty when the mode has none.
  using ImplementationFactory = std::function<std::shared_ptr<CGameProxyBase>(std::int32_t capture_mode)>;

  // Makes no implementation, so every mode fails: the start manager passes
  // the frame-buffer implementation's factory, which needs the game roots
  // only it knows.
  static ImplementationFactory DefaultImplementationFactory();

  explicit CGameProxy(ImplementationFactory make_implementation = DefaultImplementationFactory());
  ~CGameProxy();

  // Copies both records, creates the implementation for the capture mode and
  // initialises it with this facade as its owner.
  bool Initialize(const GameProxyCfg& config, const GameProxyCallbacks& callbacks, std::int32_t capture_mode);

  bool Initialize(IGameProxy* owner) override;
  bool StartGame(const std::string& game_xml_path, std::int32_t container_id, const std::string& pass_through,
                 const GameLaunchRecord& launch, const ProxyStartOptions& options) override;
  bool StopGame() override;
  bool TerminateGameProcess() override;
  bool QuitGame() override;
  void GenIFrame(const NUX::PROTOCOLS::GenIFrame& request) override;
  void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS& request) override;
  void AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution) override;
  bool SetPaasConfig(const NUX::PROTOCOLS::PaasConfigInfo& config) override;
  void InputOpMouse(const NUX::PROTOCOLS::InputOPDataInner& input) override;
  void InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input) override;
  void InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) override;
  void InputGamepad(const XInputGamepadState& state) override;
  void InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify& notify) override;
  void InputIMEText(const Q9::PROTOCOLS::DeviceInputIME& input) override;
  void InputXInputData(const NUX::PROTOCOLS::XInputData& input) override;
  void InputMultiTouchData(const Q9::PROTOCOLS::DeviceInputTouchPad& input) override;
  void InputMicrophoneData(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) override;
  void InputAudioDataToCard(const AudioSourceFormat& format, const NUX::PROTOCOLS::GameAudioData& audio) override;
  void SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                             std::uint32_t pass_through) override;
  void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R& channels,
                              std::uint32_t iga_cc) override;
  void Reserved1(std::uint32_t value) override;
  void Reserved2(std::uint32_t value) override;
  void Reserved3(std::uint32_t value) override;
  // Runs the exit sequence on a detached thread and returns at once.
  void OnGameExit(std::uint32_t exit_code) override;
  bool Reserved4() override;
  bool OnFirstStreaming() override;
  GameProxyCfg& GetProxyCfg() override { return config_; }
  GameProxyCallbacks& GetCallbacks() override { return callbacks_; }
  void SyncGameCursor() override;
  void IMERequireList(std::string language) override;
  void IMESelect(Q9::PROTOCOLS::IMESelect select) override;
  // Only records the name in this facade's configuration.
  void SetAudioDevice(const std::string& device_name) override;
  void RestoreResolution() override;
  bool GetNormalExitCode(std::int32_t* exit_code) override;
  // The facade's own exit handling does nothing; the exit sequence calls the
  // implementation's.
  bool HandleGameExit() override { return false; }
  void ResetKeyState() override;

 private:
  void OnExit(std::uint32_t exit_code);

  ImplementationFactory make_implementation_;
  std::shared_ptr<CGameProxyBase> implementation_;
  GameProxyCfg config_;
  GameProxyCallbacks callbacks_;
};

}  // namespace Zephorama::GAMESERVER
