/*
 * Lets a test build a GameServer on five fake components and steer them through public fields that
 * hold their answers. Fakes::Options fills the server's options with factories that return the
 * very objects the test holds, so both sides see one state. The factories read the members of
 * Fakes when they are called, so a component or answer swapped before that takes effect. Calls
 * then meet in the journal, where their order across components can be checked. The callbacks
 * refer to the Fakes object, so it must outlive the server.
 */
#pragma once
// Recording stand-ins for the components whose subsystems are not built
// yet: each call is written to one shared journal, in order, as a short
// text, and the messages handed over are kept for inspection.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientBusinessHandler/IClientBusinessHandler.h"
#include "GSINNER.pb.h"
#include "GS_CLIENT.pb.h"
#include "GameProxy/IGameStartManager.h"
#include "audio/IAudioLocator.h"
#include "sdk_zeb.pb.h"
#include "src/GameServer.h"
#include "src/IGSIOHandler.h"
#include "src/IVideoStreamChannelMgr.h"
#include "support/journal.h"
#include "support/wait_until.h"
#include "zeb_indexer.pb.h"

namespace core_test {

namespace zg = Zephorama::GAMESERVER;

using Journal = zeb_test::Journal;

// The client side of the server. Kept messages are stored before the journal entry is written, so
// a test that has seen the entry can count on finding the message. The vectors must be read under
// lock, as the server may call from its own threads.
class FakeClientBusinessHandler : public zg::IClientBusinessHandler {
 public:
  explicit FakeClientBusinessHandler(Journal& journal) : journal_(journal) {}
  // Set to false before the server initialises to make this step fail; the attempt is journalled
  // either way.
  bool init_result = true;
  std::vector<std::string> context_frames;
  std::vector<NUX::PROTOCOLS::Kick> kicks;
  std::vector<Q9::PROTOCOLS::NoticeMSG> notices;

  bool InitializeClientBusinessHandler(const zg::ClientBusinessSettings&) override {
    journal_.Add("handler.Initialize");
    return init_result;
  }
  void StartThreads() override { journal_.Add("handler.StartThreads"); }
  void Stop() override { journal_.Add("handler.Stop"); }
  void ReleaseRtc() override { journal_.Add("handler.ReleaseRtc"); }
  void CreateClientContext(const std::string& frame) override {
    Keep([&] { context_frames.push_back(frame); });
    journal_.Add("handler.CreateClientContext");
  }
  void StopGame(const Q9::PROTOCOLS::StopAppStream&) override { journal_.Add("handler.StopGame"); }
  std::optional<std::string> UpdateStream(const Q9::PROTOCOLS::UpdateStream&) override {
    journal_.Add("handler.UpdateStream");
    return std::nullopt;
  }
  void OnIndexerRtcMessage(const std::string&) override { journal_.Add("handler.OnIndexerRtcMessage"); }
  void DoKick(const NUX::PROTOCOLS::Kick& kick, std::int32_t index, bool hard) override {
    Keep([&] { kicks.push_back(kick); });
    // Index 2 without the hard flag gives "handler.DoKick 2 soft"; the tests compare this text
    // literally.
    journal_.Add("handler.DoKick " + std::to_string(index) + (hard ? " hard" : " soft"));
  }
  void SendUrlNotice(const Q9::PROTOCOLS::NoticeMSG& notice) override {
    Keep([&] { notices.push_back(notice); });
    journal_.Add("handler.SendUrlNotice");
  }
  void SendGameAudio(std::int32_t codec, const NUX::PROTOCOLS::GameAudioData&) override {
    // Only the codec is recorded; the audio data is not kept, so a test that has to compare
    // samples needs another handler.
    journal_.Add("handler.SendGameAudio " + std::to_string(codec));
  }
  void DoBroadcastPlayerInfo() override { journal_.Add("handler.DoBroadcastPlayerInfo"); }
  void StartUDSKeepAlive() override { journal_.Add("handler.StartUDSKeepAlive"); }
  std::int32_t GetPrimaryClientType() override { return 6; }
  // The game owner's online request, as the handler keeps it.
  NUX::PROTOCOLS::ClientOnline GetOnlineInfo() override {
    // Copies under the lock and returns the copy, so a test may change online while the server
    // reads it.
    NUX::PROTOCOLS::ClientOnline copy;
    Keep([&] { copy = online; });
    return copy;
  }
  NUX::PROTOCOLS::ClientOnline online;  // guarded by lock

  // Runs the given step with lock held and lets go before the caller writes to the journal, so the
  // two locks are never nested. The mutex is not recursive: a step must not call Keep or
  // GetOnlineInfo itself.
  template <class F>
  void Keep(F keep) {
    std::lock_guard<std::mutex> guard(lock);
    keep();
  }
  std::mutex lock;

 private:
  Journal& journal_;
};

// Stands in for launching a game: it stores what the server hands over and answers from its
// fields. settings and last_start have no lock, so read them only once the call that writes them
// is over.
class FakeGameStartManager : public zg::IGameStartManager {
 public:
  explicit FakeGameStartManager(Journal& journal) : journal_(journal) {}
  zg::GameStartManagerSettings settings;
  bool SetSettings(const zg::GameStartManagerSettings& given) override {
    settings = given;
    journal_.Add("start.SetSettings");
    return true;
  }
  void StopStartThreads() override { journal_.Add("start.StopStartThreads"); }
  void QuitGame() override { journal_.Add("start.QuitGame"); }
  bool start_result = true;
  // Decides how the server treats a running game. With 3 a channel list request stays unanswered;
  // with 1 it goes on to the channel manager and the IO handler.
  std::int32_t capture_mode = 3;
  std::optional<zg::GameStartRequest> last_start;  // the record of the last StartGame
  bool StartGame(zg::GameStartRequest request) override {
    // The game id has to be read before the next line moves the request away.
    journal_.Add("start.StartGame " + std::to_string(request.info.game_id));
    last_start = std::move(request);
    return start_result;
  }
  std::int32_t GetCaptureMode() const override { return capture_mode; }
  void AdjustResolution(std::uint32_t width, std::uint32_t height) override {
    journal_.Add("start.AdjustResolution " + std::to_string(width) + "x" + std::to_string(height));
  }
  void SetPaasConfig(const std::string&) override { journal_.Add("start.SetPaasConfig"); }
  // Leaves no journal entry, so a test cannot see from the journal that it was called.
  bool NotifyFirstStreaming() override { return true; }

 private:
  Journal& journal_;
};

// Records calls without the output gate of the real handler: frames, device messages and packets
// are journalled even after a pause. A test of the gate therefore needs the real one.
class FakeIOHandler : public zg::IGSIOHandler {
 public:
  explicit FakeIOHandler(Journal& journal) : journal_(journal) {}
  std::string ime_language;
  bool DispatchDeviceInput(const Q9::PROTOCOLS::DeviceOpInput&, std::int32_t index, std::int32_t mode,
                           std::int32_t width, std::int32_t height, bool force) override {
    // Index 0, mode 1 and a size of 1920 by 1080 with force set give "io.DispatchDeviceInput 0 1
    // 1920x1080 force". The input itself is not kept.
    journal_.Add("io.DispatchDeviceInput " + std::to_string(index) + " " + std::to_string(mode) + " " +
                 std::to_string(width) + "x" + std::to_string(height) + (force ? " force" : ""));
    return true;
  }
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync&) override { journal_.Add("io.ResetInput"); }
  void ResetAllInput() override { journal_.Add("io.ResetAllInput"); }
  void DropQueuedInput() override { journal_.Add("io.DropQueuedInput"); }
  void RequireIMEList(const std::string& language) override {
    ime_language = language;
    journal_.Add("io.RequireIMEList");
  }
  void IMESelect(const Q9::PROTOCOLS::IMESelect&) override { journal_.Add("io.IMESelect"); }
  void SyncGameCursor() override { journal_.Add("io.SyncGameCursor"); }
  void PauseOutput() override { journal_.Add("io.PauseOutput"); }
  void ResumeOutput() override { journal_.Add("io.ResumeOutput"); }
  void RequireIFrame(std::uint32_t channel) override { journal_.Add("io.RequireIFrame " + std::to_string(channel)); }
  std::int32_t SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel&, std::uint32_t reply_to,
                                     const std::string&) override {
    journal_.Add("io.SetVideoStreamChannel " + std::to_string(reply_to));
    return 0;
  }
  void Uninitialize() override { journal_.Add("io.Uninitialize"); }
  // What IsInitialized answers. A test may set it beforehand to present a handler that is already
  // running; otherwise Initialize turns it on.
  bool initialized = false;
  zg::IOHandlerAudioDevice audio_device;
  bool IsInitialized() const override { return initialized; }
  // Keeps the device for inspection but drops the map of pump settings.
  bool Initialize(const zg::IOHandlerAudioDevice& device,
                  const std::map<std::int32_t, zg::AudioPumpCfg>&) override {
    audio_device = device;
    initialized = true;
    journal_.Add("io.Initialize");
    return true;
  }
  // Worded differently from PauseOutput and ResumeOutput, so the journal shows which of the two
  // ways the server took.
  void SetOutputPaused(bool paused) override { journal_.Add(paused ? "io.SetOutputPaused true" : "io.SetOutputPaused false"); }
  void SetGameProxy(std::shared_ptr<zg::IGameProxy>) override { journal_.Add("io.SetGameProxy"); }
  void StartKeyMonitor(const zg::KeyMonitorCfg&) override { journal_.Add("io.StartKeyMonitor"); }
  void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS&) override { journal_.Add("io.ModifyLockGameFPS"); }
  void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R&, std::uint32_t iga_cc) override {
    journal_.Add("io.GetVideoStreamChannels " + std::to_string(iga_cc));
  }
  void OnEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream&) override { journal_.Add("io.OnEncodedVideo"); }
  void OnDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType&) override { journal_.Add("io.OnDeviceOutput"); }
  void OnDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo&) override { journal_.Add("io.OnDeviceStatus"); }
  void OnClientPacket(std::string&) override { journal_.Add("io.OnClientPacket"); }

 private:
  Journal& journal_;
};

// Hands out channel numbers and records requests, but keeps no list of channels: removing or
// pausing one that was never added is journalled like any other. The bool pointers passed in are
// never written.
class FakeChannelManager : public zg::IVideoStreamChannelMgr {
 public:
  explicit FakeChannelManager(Journal& journal) : journal_(journal) {}
  std::uint32_t next_index = 7;
  std::uint32_t streaming = 0;  // the channel that streams, 0 for none
  bool Initialize(std::uint32_t interval) override {
    journal_.Add("channels.Initialize " + std::to_string(interval));
    // The limit is inclusive: 10000 is accepted and 10001 refused, in both cases after the entry
    // is written.
    return interval <= 10000;
  }
  void AddChannel(const NUX::PROTOCOLS::MediaSettings&, std::uint32_t& slot, std::int32_t capture_mode, std::string&,
                  bool paused) override {
    // Slot 0 asks for a new number, which the caller gets back through the reference: the first is
    // 7, the next 8. Any other slot is kept and does not use up a number.
    if (slot == 0) slot = next_index++;
    journal_.Add("channels.AddChannel " + std::to_string(slot) + " mode " + std::to_string(capture_mode) +
                 (paused ? " paused" : ""));
  }
  void RemoveChannel(std::uint32_t index, std::int32_t capture_mode, bool*) override {
    journal_.Add("channels.RemoveChannel " + std::to_string(index) + " mode " + std::to_string(capture_mode));
  }
  void SetChannelPause(std::uint32_t index, bool pause) override {
    journal_.Add("channels.SetChannelPause " + std::to_string(index) + (pause ? " true" : " false"));
  }
  void RequireIFrame(std::uint32_t index) override { journal_.Add("channels.RequireIFrame " + std::to_string(index)); }
  bool IsStreaming(std::uint32_t index) const override { return index == streaming; }
  void OnSetChannelResult(const NUX::PROTOCOLS::SetVideoStreamChannel_R& result, bool*) override {
    journal_.Add("channels.OnSetChannelResult " + std::to_string(result.stream_idx()));
  }
  bool GetVideoStreamChannels(std::uint32_t iga_cc, NUX::PROTOCOLS::GetVideoStreamChannels_R*) override {
    // Reports success but leaves the reply unfilled. For a started game in capture mode 1 the
    // server then hands the reply to the IO handler, which adds "io.GetVideoStreamChannels" with
    // the same number.
    journal_.Add("channels.GetVideoStreamChannels " + std::to_string(iga_cc));
    return true;
  }

 private:
  Journal& journal_;
};

class FakeAudioLocator : public zg::IAudioLocator {
 public:
  explicit FakeAudioLocator(Journal& journal) : journal_(journal) {}
  // The answer for every line number; the number asked for shows only in the journal. Empty the
  // optional to play a machine without such a device.
  std::optional<std::string> device = std::string("Line 1 (Virtual Audio Cable)");
  bool set_default_result = true;
  bool sound_server = true;
  zg::RenderEndpointLookup default_render{zg::RenderEndpointLookup::Result::kFound, "speakers", "Speakers"};
  bool HasSoundServer() override { return sound_server; }
  zg::RenderEndpointLookup GetDefaultRenderEndpoint() override {
    journal_.Add("audio.GetDefaultRenderEndpoint");
    return default_render;
  }
  zg::RenderEndpointLookup FindRenderEndpoint(const std::string& name) override {
    journal_.Add("audio.FindRenderEndpoint " + name);
    // Any name is found. The id is made from it, so "Speakers" gives "sink-of-Speakers", and a
    // test can tell whether the server passed on the id or the name.
    return {zg::RenderEndpointLookup::Result::kFound, "sink-of-" + name, name};
  }
  std::optional<std::string> GetAudioDevice(std::int32_t line) override {
    journal_.Add("audio.GetAudioDevice " + std::to_string(line));
    return device;
  }
  bool SetDefaultCaptureDeviceByName(const std::string& name) override {
    journal_.Add("audio.SetDefault " + name);
    return set_default_result;
  }

 private:
  Journal& journal_;
};

// The fakes of one server, with the options that hand them to it, a
// recorded process exit and an indexer link that never reaches a peer
// unless `indexer_url` names one.
struct Fakes {
  // Has to stay the first member: the components below keep a reference to it, so it must be built
  // before them.
  Journal journal;
  std::shared_ptr<FakeClientBusinessHandler> handler = std::make_shared<FakeClientBusinessHandler>(journal);
  std::shared_ptr<FakeGameStartManager> start = std::make_shared<FakeGameStartManager>(journal);
  std::shared_ptr<FakeIOHandler> io = std::make_shared<FakeIOHandler>(journal);
  std::shared_ptr<FakeChannelManager> channels = std::make_shared<FakeChannelManager>(journal);
  std::shared_ptr<FakeAudioLocator> audio = std::make_shared<FakeAudioLocator>(journal);
  // A path that does not exist, so no SDK host is loaded by default. It is read when the manager
  // is made, so a test can put in a real path before that.
  std::string msg_sdk_library = "/nonexistent/msg_sdk_host_x86.so";
  std::vector<int> exits;
  std::mutex exits_lock;

  // Takes the lock because the exit callbacks may run on a thread of the server or the indexer
  // link.
  int ExitCount() {
    std::lock_guard<std::mutex> guard(exits_lock);
    return static_cast<int>(exits.size());
  }

  // The callbacks capture this and the clock is stored as a pointer, so neither the Fakes object
  // nor the clock may be moved or destroyed while a server uses the options.
  zg::GameServerOptions Options(const zg::Clock& clock) {
    zg::GameServerOptions options;
    options.clock = &clock;
    options.components.game_start_manager = [this](zg::IGameStartOwner&) { return start; };
    options.components.io_handler = [this](zg::GameServer&) { return io; };
    options.components.channel_manager = [this](zg::GameServer&) { return channels; };
    options.components.client_business_handler = [this](zg::IClientBusinessOwner&) { return handler; };
    options.components.audio_locator = [this] { return audio; };
    options.components.msg_sdk_manager = [this] { return std::make_shared<zg::CMsgSDKManager>(msg_sdk_library); };
    options.components.indexer_endpoint = [this](zg::IIndexerOwner& owner) {
      zg::IndexerEndpointOptions link;
      // An hour outlasts a test run, so a link that fails is not tried again while the test is
      // running.
      link.reconnect_wait = std::chrono::hours(1);  // Stop ends the wait
      link.exit_process = [this](int code) {
        std::lock_guard<std::mutex> guard(exits_lock);
        // The offset tells the two sources of an exit apart: code 3 from the indexer link is kept
        // as 1003, while code 3 from the server stays 3.
        exits.push_back(1000 + code);
      };
      return std::make_shared<zg::IndexerExchangeEndpoint>(owner, link);
    };
    // Unlike a real exit this returns, so the code after an exit request goes on running and may
    // ask again; ExitCount shows how often.
    options.exit_process = [this](int code) {
      std::lock_guard<std::mutex> guard(exits_lock);
      exits.push_back(code);
    };
    options.upload_personal_storage = [this] { journal.Add("UploadPersonalStorage"); };
    options.video_display = "";  // no test opens a window on a display it did not start
    return options;
  }
};

}  // namespace core_test
