#pragma once
// The frame-buffer-capture implementation of the game proxy: starts the game
// under the game process monitor, watches its end and reports it to the
// indexer through the callback table, and stops and quits it.
//
// It owns the media objects (shared status, command list, grabber, encode
// manager), wires them at every game start, and is their owner: channel
// replies, capture statistics and encoded frames go to its callback table
// (CFBCGameProxyMedia.cpp). The input operations live in
// CFBCGameProxyInput.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GameProxy/CGameProcessMonitorClient.h"
#include "GameProxy/CGameTextInput.h"
#include "GameProxy/CProcessTimerPointReporter.h"
#include "GameProxy/CGameProxyBase.h"
#include "GameProxy/CWindowCaptureManager.h"
#include "GameProxy/GameWindowFollower.h"
#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/CmdList.h"
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"
#include "GameProxy/MouseKeyboardInjection.h"
#include "GameProxy/MultiTouch.h"
#include "GameProxy/ViGEmGamepad.h"
#include "common/LogPace.h"
#include "common/StoppableWorker.h"
#include "platform/child_process.h"
#include "platform/private_link.h"

namespace Q9::PROTOCOLS {
class DeviceStatusInfo;
}

namespace Zephorama::GAMESERVER {

class AudioInput;

class CFBCGameProxy : public CGameProxyBase, public IFBCMediaOwner {
 public:
  struct Options {
    // Folders the game executable must lie in (each ending in '/').
    std::vector<std::string> game_roots;
    // The monitor program; empty: "GameProcessMonitor" beside the agent.
    std::string monitor_program;
    std::chrono::milliseconds monitor_ready_timeout{10000};
    // How often the watches look at their stop request.
    std::chrono::milliseconds watch_pace{200};
    std::chrono::milliseconds crash_watch_pace{1000};
    // At quit, how long the game's processes get to end before they are killed.
    std::chrono::milliseconds end_wait{3000};
    // The display sizes the game starts with; null: the process-wide manager.
    // The window capture uses it too unless its own options name another.
    CDisplayResolutionManager* display = nullptr;
    // Grab modes 2 and 3: the game's window and its grabber (empty
    // make_grabber: the window grabber over the duplication layer).
    CWindowCaptureManager::Options window_capture;
    // Grab mode 1: the desktop grabber's settings.
    CDesktopGrabObjectEx2::Options desktop_grab;
    // The encoders of the encode manager's channels; empty: encoders over
    // the encoder runtime beside the agent.
    CFBCEncodeManagerEx::EncoderFactory encoder_factory;
    // The injection library; empty: DD32.so beside the agent.
    std::string input_library;
    // The process table in which KillExplorer looks for the shell.
    std::string proc_root = "/proc";
    // The key filter file; empty: config/keycode_filter.xml beside the agent.
    std::string key_filter_path;
    // The pad bus and the touch sink; empty: uinput's (none without a
    // writable /dev/uinput: the pads and touch are then switched off).
    std::function<std::unique_ptr<platform::PadBus>()> pad_bus_factory;
    MultiTouch::SinkFactory touch_sink_factory;
    // Players' text and layouts; the process start reporting.
    CGameTextInput::Options text_input;
    CProcessTimerPointReporter::Options process_reporter;
    // How the game's window is found, focused and placed.
    GameWindowFollower::Options window_follower;
  };

  // Game.xml's normal-end and crash reports.
  static constexpr std::int32_t kNormalExitErrorCode = 116032;
  static constexpr std::int32_t kCrashErrorCode = 116031;
  // The exit code read from a game that still runs.
  static constexpr std::int32_t kStillActive = 259;

  explicit CFBCGameProxy(Options options);
  ~CFBCGameProxy() override;

  bool Initialize(IGameProxy* owner) override;
  void ReleaseOwner() override;
  bool StartGame(const std::string& game_xml_path, std::int32_t container_id, const std::string& pass_through,
                 const GameLaunchRecord& launch, const ProxyStartOptions& options) override;
  bool StopGame() override;
  bool TerminateGameProcess() override;
  bool QuitGame() override;
  void GenIFrame(const NUX::PROTOCOLS::GenIFrame& request) override;
  void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS&) override {}
  void AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution) override;
  bool SetPaasConfig(const NUX::PROTOCOLS::PaasConfigInfo&) override { return false; }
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
  void SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel&, std::uint32_t) override;
  void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R&, std::uint32_t) override {}
  void Reserved1(std::uint32_t) override {}
  void Reserved2(std::uint32_t) override {}
  void Reserved3(std::uint32_t) override {}
  void OnGameExit(std::uint32_t exit_code) override;
  bool Reserved4() override { return true; }
  bool OnFirstStreaming() override { return true; }
  GameProxyCfg& GetProxyCfg() override;
  GameProxyCallbacks& GetCallbacks() override;
  void SyncGameCursor() override;
  void IMERequireList(std::string language) override;
  void IMESelect(Q9::PROTOCOLS::IMESelect select) override;
  void SetAudioDevice(const std::string&) override {}
  void RestoreResolution() override;
  bool HandleGameExit() override;
  std::optional<std::int32_t> EndedGameExitCode() const override;
  void ResetKeyState() override;

  // Releases the keys the injection holds; centres the pointer.
  void ClearKeyState();
  void CenterCursor();
  // Rumble of a virtual pad (motor levels 0 to 65535) to the players.
  void ReportGamepadRumble(int large, int small);
  void ReportDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output);
  ViGEmGamepad& Gamepad() { return gamepad_; }

  // The media objects' owner: each report goes to its callback-table entry.
  void ReportChannelReply(NUX::PROTOCOLS::SetVideoStreamChannel_R& reply) override;
  void ReportEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) override;
  void ReportRenderStatus(NUX::PROTOCOLS::RenderStatus& status) override;
  std::string ElementaryStreamPath() override;
  IFBCGlobalStatus& MediaStatus() { return status_; }

  // The process list for the monitor: 0 when written, -1 otherwise.
  int WriteGameProcessList(const std::vector<std::string>& names);
  bool StartGameProcessMonitor(const GameLaunchRecord& launch);

  // The game's argument vector: the executable, Game.xml's arguments split
  // by our quoting rules, then the start parameter as one argument. Nothing
  // when the arguments are malformed or the start parameter is too long.
  static std::optional<std::vector<std::string>> GameArgumentVector(const std::string& executable,
                                                                    const std::string& exe_args,
                                                                    const std::string& start_param);
  // The executable's real path when it is a regular file inside a game root.
  std::optional<std::string> CheckedExecutable(const std::string& exe_name) const;

  CGameTextInput& TextInput() { return *text_input_; }
  CProcessTimerPointReporter& ProcessReporter() { return process_reporter_; }
  // The players' audio playback of this line and format (kind: which of the
  // line's endpoints becomes the default); empty when it cannot be opened.
  static std::shared_ptr<AudioInput> CreateAudioInput(const AudioSourceFormat& format, std::int32_t kind,
                                                      const std::string& device_name, bool recreate);
  // The cursor reporter's reports, with the game's draw mode, to the core.
  void ReportCursorStatus(Q9::PROTOCOLS::DeviceStatusInfo& info);

  bool GameRunning() const { return game_running_.load(); }
  int MonitorPid() const { return monitor_.Pid(); }
  int GamePid() const;

 private:
  enum class WatchEnd { kStopped, kGamesExited, kMonitorGone };

  bool StartGameProcAndWaitFullScreen(const std::string& game_folder, const std::string& executable,
                                      const std::string& exe_args, const GameLaunchRecord& launch);
  bool KillExplorer(const GameLaunchRecord& launch);
  void ApplyLaunchResolution(const GameLaunchRecord& launch, bool keep_display);
  CDisplayResolutionManager& Display();
  // Drops the grabber and the encode manager of an earlier start, sets the
  // status and builds the grabber of the grab mode; false when it cannot
  // capture (mode 1) or this build cannot capture windows (modes 2, 3).
  bool StartCapture(std::int32_t grab_mode);
  bool StartDesktopCapture();
  IFBCEncodeManager* MakeEncodeManager();
  CFBCEncodeManagerEx::EncoderFactory EncoderFactory();
  // Stops every grabber, then releases the encode manager.
  void ReleaseMediaObjects();
  IFBCEncodeManager* EncodeManager();
  // Grab modes 2 and 3 start on a thread of their own; false when this build
  // cannot capture windows.
  bool StartWindowCapture(std::int32_t grab_mode);
  CWindowCaptureManager::Host WindowCaptureHost();
  static Options WithMediaDefaults(Options options);

  // Hooks for the objects other parts of the build provide.
  bool InitializeInputObjects(IGameProxy* owner);
  bool LoadInjectionLibrary(const std::string& library_path);
  bool ConnectGamepads(IGameProxy* owner);
  void DropSwitchedOffInput(LogPace& pace, const char* what);
  void StartInputObjects();
  void InitializeMediaObjects(IGameProxy* owner);
  // The text input's and the process reporter's steps (CFBCGameProxyText.cpp).
  bool InitializeTextInput();
  void StartTextInput();
  void ReleaseTextInput();
  // The injection library's text call for ASCII text.
  void TypeImeText(const std::string& text);
  void RefreshClientType();
  void InitializeCursorReporter();

  void WatchGameExit(const StopToken& token);
  WatchEnd WaitMonitorEvent(const StopToken& token, int stop_fd);
  void WaitGameEnd(const StopToken& token);
  void ReportGameEnd();
  void CheckMonitorCrash(const StopToken& token);
  // Ends the game's process group and the processes of Game.xml's list that
  // came from the game, which may have outlived its watch.
  void EndGameProcesses();

  Options options_;
  IGameProxy* owner_ = nullptr;
  std::int32_t mouse_coordinate_mode_ = 0;
  std::int32_t mouse_draw_mode_ = 0;
  std::atomic<bool> game_running_{false};
  CGameProcessMonitorClient monitor_;
  mutable std::mutex game_lock_;
  platform::ChildProcess game_;                      // guarded by game_lock_
  std::optional<std::int32_t> ended_exit_code_;      // guarded by game_lock_
  std::mutex stop_lock_;
  std::optional<platform::WakeDescriptor> stop_monitor_;  // guarded by stop_lock_
  StoppableWorker exit_watch_;
  StoppableWorker crash_watch_;
  MouseKeyboardInjection input_;
  ViGEmGamepad gamepad_;
  MultiTouch touch_;
  LogPace pad_drops_{std::chrono::minutes(1)};
  LogPace touch_drops_{std::chrono::minutes(1)};
  LogPace touch_error_pace_;  // "TouchData data error.", which a frame's pointers would repeat
  LogPace pad_error_pace_;    // a player's gamepad state the bus refused, once a frame
  StoppableWorker key_clear_;
  GameWindowFollower window_follower_;
  CProcessTimerPointReporter process_reporter_;
  std::unique_ptr<CGameTextInput> text_input_;
  CFBCGlobalStatus status_;
  CmdList cmd_list_;
  struct ReleaseMedia {
    template <class Media>
    void operator()(Media* media) const { media->Release(); }
  };
  // The window capture thread sets the two pointers.
  std::mutex media_lock_;
  std::unique_ptr<IGrabObjectEx, ReleaseMedia> grabber_;             // guarded by media_lock_
  std::unique_ptr<IFBCEncodeManager, ReleaseMedia> encode_manager_;  // guarded by media_lock_
  CWindowCaptureManager window_capture_;  // last: its thread goes first
};

}  // namespace Zephorama::GAMESERVER
