#pragma once
// The single door between the core and the game proxy of the running game.
// Towards the game it turns the players' device input into proxy input calls
// and remembers what is held down, so a player's devices can be released
// later; the input is injected in order on a thread of its own, so that no
// caller waits for it. Towards the players it gates the proxy's output with a
// switch that the core and the proxy pause and resume. It also captures the
// game audio (an audio pump feeding a pass-through encoder) and relays the
// core's key-frame, IME, cursor, frame-rate and channel requests to the proxy.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Clock.h"
#include "common/LogPace.h"
#include "src/IAudioEncoder.h"
#include "src/IAudioPump.h"
#include "src/IGSIOHandler.h"
#include "src/IGSIOHandlerOwner.h"
#include "src/InputInjectionQueue.h"

namespace Zephorama::platform {
class SyncEvent;
}  // namespace Zephorama::platform

namespace Zephorama::GAMESERVER {

class IGameProxy;

struct CGSIOHandlerOptions {
  // Makes the pump of the game audio channel.
  AudioPumpFactory make_audio_pump;
  // The longest wait for output calls in flight when output pauses.
  std::chrono::milliseconds pause_wait_limit = std::chrono::seconds(2);
  // What the players' input may leave waiting for injection.
  InputInjectionBounds input_bounds;
  // The time of the paced lines that a frame's entries would repeat.
  const Clock* log_clock = &SystemClock::instance();
};

class CGSIOHandler : public IGSIOHandler, public std::enable_shared_from_this<CGSIOHandler> {
 public:
  static constexpr std::size_t kEncodeBufferSize = 8192;
  static constexpr std::int32_t kRawAudioCodec = 3;
  static constexpr std::uint32_t kPumpSampleRate = 48000;
  static constexpr std::chrono::milliseconds kPausePoll{16};

  // One audio channel per codec type.
  struct AudioChannel {
    AudioPumpCfg settings;
    std::shared_ptr<IAudioPump> pump;
    std::shared_ptr<IAudioEncoder> encoder;
  };

  CGSIOHandler(IGSIOHandlerOwner& owner, CGSIOHandlerOptions options);
  ~CGSIOHandler() override;

  CGSIOHandler(const CGSIOHandler&) = delete;
  CGSIOHandler& operator=(const CGSIOHandler&) = delete;

  // IGameProxyHost.
  void SetOutputPaused(bool paused) override;
  void SetGameProxy(std::shared_ptr<IGameProxy> proxy) override;
  void StartKeyMonitor(const KeyMonitorCfg& config) override;

  // Input (CGSIOHandlerInput.cpp), queued for the injection thread: false
  // when the frame is refused (a line says why).
  bool DispatchDeviceInput(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index, std::int32_t mode,
                           std::int32_t width, std::int32_t height, bool force) override;
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status) override;
  void ResetAllInput() override;
  void DropQueuedInput() override;
  // True once the input queued so far has been injected; false after `bound`.
  bool WaitInputInjected(std::chrono::milliseconds bound);

  // Relays to the proxy.
  void RequireIMEList(const std::string& server_language) override;
  void IMESelect(const Q9::PROTOCOLS::IMESelect& select) override;
  void SyncGameCursor() override;
  void RequireIFrame(std::uint32_t channel) override;
  std::int32_t SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request, std::uint32_t reply_to,
                                     const std::string& log_text) override;
  void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS& request) override;
  void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R& channels,
                              std::uint32_t iga_cc) override;

  // The output gate.
  void PauseOutput() override;
  void ResumeOutput() override;
  bool IsOutputEnabled() const { return output_enabled_.load(); }
  void OnEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) override;
  void OnDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) override;
  void OnDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo& status) override;
  void OnClientPacket(std::string& packet) override;

  // Audio (CGSIOHandlerAudio.cpp).
  bool IsInitialized() const override { return initialized_.load(); }
  bool Initialize(const IOHandlerAudioDevice& device, const std::map<std::int32_t, AudioPumpCfg>& audios) override;
  void OnGameAudioOutput(std::int32_t codec_type, const std::uint8_t* data, std::int32_t size);
  void StartAudioPumps();
  void OnGameAudioData(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio);

  void Uninitialize() override;

  // The key monitor's events; empty unless the monitor was started.
  std::shared_ptr<platform::SyncEvent> EncodeEvent() const;
  std::shared_ptr<platform::SyncEvent> RtcEvent() const;

 private:
  // Counts one output call or input dispatch in flight for its lifetime.
  class InFlight {
   public:
    explicit InFlight(std::atomic<std::int32_t>& counter) : counter_(counter) { ++counter_; }
    ~InFlight() { --counter_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::atomic<std::int32_t>& counter_;
  };

  std::shared_ptr<IGameProxy> Proxy() const;
  // On the injection thread.
  void InjectFrame(const Q9::PROTOCOLS::DeviceOpInput& input, const InputInjectionQueue::Dropped& dropped);
  void ReleaseHeld(const InputInjectionQueue::Devices& devices);
  void DispatchEntries(const Q9::PROTOCOLS::DeviceOpInput& input, IGameProxy& proxy,
                       const InputInjectionQueue::Dropped& dropped);
  void SendGamepadState(IGameProxy& proxy);

  IGSIOHandlerOwner& owner_;
  CGSIOHandlerOptions options_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> output_enabled_{false};
  std::atomic<std::int32_t> in_flight_{0};

  mutable std::mutex proxy_lock_;
  std::shared_ptr<IGameProxy> game_proxy_;  // guarded by proxy_lock_

  // Taken by the injection thread around each frame and release.
  std::mutex input_lock_;
  std::set<std::int32_t> pressed_keys_;            // guarded by input_lock_
  std::set<std::int32_t> pressed_mouse_buttons_;   // guarded by input_lock_
  std::set<std::uint16_t> pressed_pad_buttons_;    // guarded by input_lock_
  std::map<std::int32_t, std::int32_t> pad_axes_;  // guarded by input_lock_
  // Lines a frame's entries would repeat, at most one a second each.
  LogPace bad_key_pace_{std::chrono::seconds(1), *options_.log_clock};     // "the keyboard value is"
  LogPace release_pace_{std::chrono::seconds(1), *options_.log_clock};     // "ResetInput:"
  LogPace delay_stamp_pace_{std::chrono::seconds(1), *options_.log_clock};  // a click's "[DELAY]" lines

  mutable std::mutex key_monitor_lock_;
  std::shared_ptr<platform::SyncEvent> encode_event_;  // guarded by key_monitor_lock_
  std::shared_ptr<platform::SyncEvent> rtc_event_;     // guarded by key_monitor_lock_

  std::mutex audio_lock_;
  std::map<std::int32_t, AudioChannel> audio_channels_;           // guarded by audio_lock_
  std::array<std::uint8_t, kEncodeBufferSize> encode_buffer_{};  // no lock: the pump thread's alone

  // Last: its thread calls into the members above, and it is stopped first.
  InputInjectionQueue injection_;
};

}  // namespace Zephorama::GAMESERVER
