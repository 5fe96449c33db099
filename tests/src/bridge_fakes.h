/*
 * Each fake borrows one Journal by reference, so the journal must outlive the fakes, and fakes
 * given the same journal write one common sequence that a test can check for order across them.
 * Overrides add a line there, and where the payload matters they also copy it into a public
 * container. Overrides with an empty body or a bare return leave no trace, so a test cannot tell
 * from the journal that they ran. The owner and the mouse hook can also keep a call waiting inside
 * the fake, which lets a test act while that call is still in progress.
 */
#pragma once
// Recording stand-ins for the game side of the bridge: a game proxy that
// keeps every call, an IO handler owner that keeps what passed the output
// gate, an audio pump driven by the test, and a session handler that also
// records the relays from the game to the players.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/IGameProxy.h"
#include "IGA_IGP.pb.h"
#include "ZEB_SDK.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "src/IAudioPump.h"
#include "src/IGSIOHandlerOwner.h"
#include "support/journal.h"
#include "tests/src/recording_fakes.h"

namespace bridge_test {

namespace zg = Zephorama::GAMESERVER;
using Journal = zeb_test::Journal;

// Answers with fixed results and starts no game. The input overrides that store a payload do so
// through Keep and write their journal line afterwards, so once a test sees the line, the matching
// entry is already in its vector.
class RecordingProxy final : public zg::IGameProxy {
 public:
  explicit RecordingProxy(Journal& journal) : journal_(journal) {}

  std::vector<zg::XInputGamepadState> pads;
  std::vector<Q9::PROTOCOLS::DeviceInputKeyboard> keys;
  std::vector<Q9::PROTOCOLS::DeviceInputMouse> mice;
  std::vector<NUX::PROTOCOLS::SetVideoStreamChannel> channel_orders;  // the encoder settings, in order
  // Guards the four vectors above. A test reading them while another thread may still inject has
  // to hold it, either directly or through Keep.
  std::mutex lock;
  // Runs first in each mouse call: a test makes the injection wait there,
  // as a click's minimum hold does.
  std::function<void()> mouse_hook;

  bool Initialize(IGameProxy*) override { return true; }
  bool StartGame(const std::string&, std::int32_t, const std::string&, const zg::GameLaunchRecord&,
                 const zg::ProxyStartOptions&) override {
    return true;
  }
  bool StopGame() override { return true; }
  bool TerminateGameProcess() override { return true; }
  bool QuitGame() override { return true; }
  void GenIFrame(const NUX::PROTOCOLS::GenIFrame& request) override {
    journal_.Add("proxy.GenIFrame " + std::to_string(request.stream_idx()));
  }
  void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS&) override { journal_.Add("proxy.ModifyLockGameFPS"); }
  void AdjustResolution(const NUX::PROTOCOLS::GameResolution&) override {}
  bool SetPaasConfig(const NUX::PROTOCOLS::PaasConfigInfo&) override { return true; }
  void InputOpMouse(const NUX::PROTOCOLS::InputOPDataInner&) override {}
  void InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard& input) override {
    Keep([&] { keys.push_back(input); });
    // The line carries the operation first, then the state: input_op 2 with input_state 1 gives
    // "proxy.InputKeyboard 2 1".
    journal_.Add("proxy.InputKeyboard " + std::to_string(input.input_op()) + " " +
                 std::to_string(input.input_state()));
  }
  void InputMouse(const Q9::PROTOCOLS::DeviceInputMouse& input) override {
    // Called without holding the lock, so a waiting hook blocks neither the other input calls nor
    // a test reading the vectors. The hook itself is read unguarded and has to be set before
    // another thread can inject. While it waits, this event is neither stored nor journaled.
    if (mouse_hook) mouse_hook();
    Keep([&] { mice.push_back(input); });
    journal_.Add("proxy.InputMouse " + std::to_string(input.input_op()) + " " + std::to_string(input.input_state()));
  }
  void InputGamepad(const zg::XInputGamepadState& state) override {
    Keep([&] { pads.push_back(state); });
    journal_.Add("proxy.InputGamepad");
  }
  void InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify&) override {}
  void InputIMEText(const Q9::PROTOCOLS::DeviceInputIME&) override { journal_.Add("proxy.InputIMEText"); }
  void InputXInputData(const NUX::PROTOCOLS::XInputData&) override {}
  void InputMultiTouchData(const Q9::PROTOCOLS::DeviceInputTouchPad&) override {
    journal_.Add("proxy.InputMultiTouchData");
  }
  void InputMicrophoneData(const zg::AudioSourceFormat&, const NUX::PROTOCOLS::GameAudioData&) override {}
  void InputAudioDataToCard(const zg::AudioSourceFormat&, const NUX::PROTOCOLS::GameAudioData&) override {}
  void SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request, std::uint32_t reply_to) override {
    // Here the line precedes the stored copy, so seeing it does not prove that channel_orders has
    // grown; a test on another thread should wait on the vector itself. Stream 1 with reply_to 7
    // reads "proxy.SetVideoStreamChannel 1 7".
    journal_.Add("proxy.SetVideoStreamChannel " + std::to_string(request.stream_idx()) + " " +
                 std::to_string(reply_to));
    Keep([&] { channel_orders.push_back(request); });
  }
  void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R&, std::uint32_t iga_cc) override {
    journal_.Add("proxy.GetVideoStreamChannels " + std::to_string(iga_cc));
  }
  void Reserved1(std::uint32_t) override {}
  void Reserved2(std::uint32_t) override {}
  void Reserved3(std::uint32_t) override {}
  void OnGameExit(std::uint32_t) override {}
  bool Reserved4() override { return false; }
  bool OnFirstStreaming() override { return true; }
  // Returns the proxy's own member by reference, as GetCallbacks does, so what a caller changes
  // stays in place for later calls and is gone with the proxy.
  zg::GameProxyCfg& GetProxyCfg() override { return cfg_; }
  zg::GameProxyCallbacks& GetCallbacks() override { return callbacks_; }
  void SyncGameCursor() override { journal_.Add("proxy.SyncGameCursor"); }
  void IMERequireList(std::string language) override { journal_.Add("proxy.IMERequireList " + language); }
  void IMESelect(Q9::PROTOCOLS::IMESelect) override { journal_.Add("proxy.IMESelect"); }
  void SetAudioDevice(const std::string& device_name) override { journal_.Add("proxy.SetAudioDevice " + device_name); }
  void RestoreResolution() override {}
  bool GetNormalExitCode(std::int32_t* exit_code) override {
    // The code is written even though the call returns false, and a null pointer is accepted.
    if (exit_code != nullptr) *exit_code = 0;
    return false;
  }
  bool HandleGameExit() override { return true; }
  void ResetKeyState() override { journal_.Add("proxy.ResetKeyState"); }

  // Runs the given callable under the lock. The mutex is not recursive, so the callable must
  // neither call Keep again nor take the lock itself.
  template <class F>
  void Keep(F keep) {
    std::lock_guard<std::mutex> guard(lock);
    keep();
  }

 private:
  Journal& journal_;
  zg::GameProxyCfg cfg_;
  zg::GameProxyCallbacks callbacks_;
};

// Keeps what passed the gate. A test may hold the video call inside the
// owner to play an output call in flight.
class RecordingOwner : public zg::IGSIOHandlerOwner {
 public:
  explicit RecordingOwner(Journal& journal) : journal_(journal) {}

  std::vector<std::string> audio_chunks;
  std::mutex lock;

  void OnIGAOutEncVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) override {
    // Written before any waiting, so the line is already there while the call is still held.
    journal_.Add("owner.EncVideo " + std::to_string(frame.stream_index()));
    std::unique_lock<std::mutex> guard(hold_lock_);
    // Set on unheld calls too, which is why Hold clears it. Notifying here wakes a test blocked in
    // WaitEntered.
    entered_ = true;
    hold_changed_.notify_all();
    // With no hold the condition is already true and the call returns at once. Otherwise the wait
    // gives up hold_lock_, so Release can take it. The ten-second limit lets the call return even
    // if a test ends without Release.
    hold_changed_.wait_for(guard, std::chrono::seconds(10), [this] { return !hold_; });
  }
  void OnIGAOutDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType&) override { journal_.Add("owner.DeviceOutput"); }
  void OnIGAOutDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo&) override { journal_.Add("owner.DeviceStatus"); }
  void OnIGAOutClientPacket(std::string& packet) override { journal_.Add("owner.ClientPacket " + packet); }
  bool OnGameAudioData(std::int32_t codec, const NUX::PROTOCOLS::GameAudioData& audio) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Chunks are stored one by one in arrival order, while the journal gets one line per call:
      // two chunks with codec 3 add two entries and "owner.Audio 3 x2".
      for (const auto& chunk : audio.audio_data()) audio_chunks.push_back(chunk);
    }
    journal_.Add("owner.Audio " + std::to_string(codec) + " x" + std::to_string(audio.audio_data_size()));
    return true;
  }

  // Holds the next video calls inside the owner until Release.
  void Hold() {
    std::lock_guard<std::mutex> guard(hold_lock_);
    hold_ = true;
    entered_ = false;
  }
  // False means that no video call arrived within ten seconds. A true result stays true until the
  // next Hold, even after the call has left.
  bool WaitEntered() {
    std::unique_lock<std::mutex> guard(hold_lock_);
    return hold_changed_.wait_for(guard, std::chrono::seconds(10), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(hold_lock_);
    hold_ = false;
    hold_changed_.notify_all();
  }

 private:
  Journal& journal_;
  // Separate from the lock for audio_chunks, so audio can still pass while a video call is held.
  std::mutex hold_lock_;
  // Serves both directions, the test waiting for entry and the video call waiting for release,
  // hence notify_all on each change.
  std::condition_variable hold_changed_;
  bool hold_ = false;
  bool entered_ = false;
};

// The capture is played by the test: it calls Deliver as the pump's thread
// would.
class RecordingPump : public zg::IAudioPump {
 public:
  explicit RecordingPump(Journal& journal) : journal_(journal) {}
  zg::AudioPumpConfig config;
  bool Initialize(const zg::AudioPumpConfig& given) override {
    config = given;
    journal_.Add("pump.Initialize");
    return true;
  }
  void Start() override { journal_.Add("pump.Start"); }
  // Runs the callback on the calling thread and returns when it does. Initialize must have come
  // first, since on_chunk is taken from its config; Start is not checked. The callback gets a
  // pointer into the caller's string, not a copy, with the length in bytes.
  void Deliver(std::int32_t codec, const std::string& bytes) {
    config.on_chunk(codec, reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::int32_t>(bytes.size()));
  }

 private:
  Journal& journal_;
};

// The session handler fake that also records the game's relays.
class RelayRecordingHandler : public core_test::FakeClientBusinessHandler {
 public:
  explicit RelayRecordingHandler(Journal& journal) : FakeClientBusinessHandler(journal), journal_(journal) {}

  // This and the next two fields are the answers of the getters below. They are plain, unguarded
  // values, so a test sets them before another thread can ask.
  NUX::PROTOCOLS::ClientOnline online;
  std::uint32_t first_session = 0;
  std::int32_t save_id = -1;
  std::vector<Q9::PROTOCOLS::DeviceOpOutput> gamepad_outputs;
  std::vector<Q9::PROTOCOLS::DeviceStatusSync> device_syncs;
  std::vector<Q9::PROTOCOLS::SendMsg> sdk_messages;
  // Atomic, so a test can poll it without a lock while frames arrive. It rises before the journal
  // line is written.
  std::atomic<int> video_frames{0};

  void SendGameVideo(const NUX::PROTOCOLS::EncodedVideoStream& frame) override {
    ++video_frames;
    journal_.Add("handler.SendGameVideo " + std::to_string(frame.stream_index()));
  }
  void SendGamepadOutput(const Q9::PROTOCOLS::DeviceOpOutput& output) override {
    Keep([&] { gamepad_outputs.push_back(output); });
    journal_.Add("handler.SendGamepadOutput");
  }
  void OnDeviceStatusInfo(const Q9::PROTOCOLS::DeviceStatusSync& status) override {
    Keep([&] { device_syncs.push_back(status); });
    journal_.Add("handler.OnDeviceStatusInfo");
  }
  void ForwardPacket(const std::string& packet) override { journal_.Add("handler.ForwardPacket " + packet); }
  void SetLatestRenderStatus(const NUX::PROTOCOLS::RenderStatus& status) override {
    journal_.Add("handler.SetLatestRenderStatus " + std::to_string(status.fps()));
  }
  void SetLatestEncoderStatus(const NUX::PROTOCOLS::EncoderStatus&) override {
    journal_.Add("handler.SetLatestEncoderStatus");
  }
  void SendQueryBusinessList(const NUX::PROTOCOLS::QueryGameBusiness_RInner&) override {
    journal_.Add("handler.SendQueryBusinessList");
  }
  void DoOutGameBusinessResult(const NUX::PROTOCOLS::DoGameBusiness_RInner&) override {
    journal_.Add("handler.DoOutGameBusinessResult");
  }
  void DoOutGameBusinessMsg(const NUX::PROTOCOLS::GameBusinessMsg&) override {
    journal_.Add("handler.DoOutGameBusinessMsg");
  }
  void SendNeedInputStr(const NUX::PROTOCOLS::GameNotifyNeedInput&) override { journal_.Add("handler.SendNeedInputStr"); }
  void BroadcastGameToClient(const NUX::PROTOCOLS::GameToClientInner&) override {
    journal_.Add("handler.BroadcastGameToClient");
  }
  void SendMsgSdkMessage(const Q9::PROTOCOLS::SendMsg& message) override {
    Keep([&] { sdk_messages.push_back(message); });
    journal_.Add("handler.SendMsgSdkMessage");
  }
  NUX::PROTOCOLS::ClientOnline GetOnlineInfo() override { return online; }
  std::uint32_t FirstSessionId() const override { return first_session; }
  std::int32_t GetSaveId() const override { return save_id; }

 private:
  Journal& journal_;
};

}  // namespace bridge_test
