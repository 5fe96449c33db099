#pragma once
// The game side's neighbours in tests: the core as owner of the start
// manager, the IO handler as the proxy's host, and a stand-in proxy
// implementation. Each records its calls in order.
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "GameProxy/CGameProxy.h"
#include "GameProxy/CGameProxyBase.h"
#include "GameProxy/CGameStartManager.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "GameProxy/IGameProxyHost.h"
#include "GameProxy/IGameStartOwner.h"
#include "support/journal.h"
#include "support/wait_until.h"

namespace gameproxy_test {

namespace zg = Zephorama::GAMESERVER;

using Journal = zeb_test::Journal;

// Its fixed answers, client type 6 and one audio device name, are values the start manager tests
// look for in the configuration that reaches the proxy.
class FakeOwner : public zg::IGameStartOwner {
 public:
  explicit FakeOwner(Journal& journal) : journal_(journal) {}
  void DoGameEnd(std::int32_t exit_code) override { journal_.Add("owner.DoGameEnd " + std::to_string(exit_code)); }
  void RegisterProxyCallbacks(zg::GameProxyCallbacks& callbacks) override {
    journal_.Add("owner.RegisterProxyCallbacks");
    // The callback captures this fake, so the fake must still exist whenever the proxy's callbacks
    // are used.
    callbacks.framed_packet = [this](std::string& packet) { journal_.Add("owner.framed_packet " + packet); };
  }
  void AddProcessReport(const std::string& report) override { journal_.Add("owner.AddProcessReport " + report); }
  void StampGameReadyTime() override { journal_.Add("owner.StampGameReadyTime"); }
  std::int32_t GetHostClientType() override { return 6; }
  std::string GetAudioDeviceName() const override { return audio_device_name_; }

 private:
  Journal& journal_;
  std::string audio_device_name_ = "CABLE Input";
};

// Shares ownership of the proxy it is given, so a proxy stays alive here until the next
// SetGameProxy replaces it, even if the manager has dropped its own pointer.
class FakeHost : public zg::IGameProxyHost {
 public:
  explicit FakeHost(Journal& journal) : journal_(journal) {}
  void SetOutputPaused(bool paused) override { journal_.Add(std::string("host.SetOutputPaused ") + (paused ? "1" : "0")); }
  void SetGameProxy(std::shared_ptr<zg::IGameProxy> proxy) override {
    journal_.Add("host.SetGameProxy");
    held_proxy = std::move(proxy);
  }
  void StartKeyMonitor(const zg::KeyMonitorCfg& config) override {
    // The enable value is written as a number, so a test sees exactly what was configured, for
    // example "host.StartKeyMonitor -1".
    journal_.Add("host.StartKeyMonitor " + std::to_string(config.enable));
  }
  std::shared_ptr<zg::IGameProxy> held_proxy;

 private:
  Journal& journal_;
};

// What the stand-in does when the game is started.
enum class StartBehaviour { kSucceed, kFail, kThrow };

// Answers every operation and records the ones the game start manager and
// the facade drive. The owner's records are copied when it is initialised.
class StandInProxy : public zg::CGameProxyBase {
 public:
  StandInProxy(Journal& journal, StartBehaviour behaviour) : journal_(journal), behaviour_(behaviour) {}
  bool Initialize(zg::IGameProxy* owner) override {
    // A plain pointer avoids an ownership cycle with the facade that holds this object. It is null
    // until this call, so OnGameExit, GetProxyCfg and GetCallbacks may only be used after
    // Initialize.
    owner_ = owner;
    // A copy is taken, not a reference, so later changes to the owner's configuration do not show
    // up in what the test inspects.
    config_seen = owner->GetProxyCfg();
    journal_.Add("impl.Initialize");
    return initialize_result;
  }
  bool StartGame(const std::string& game_xml_path, std::int32_t container_id, const std::string&,
                 const zg::GameLaunchRecord& record, const zg::ProxyStartOptions& options) override {
    // The two options are written as 1 or 0 after the container id, so a start with start_now set
    // and keep_display clear reads "impl.StartGame /games/17/Game.xml 5 1 0".
    journal_.Add("impl.StartGame " + game_xml_path + " " + std::to_string(container_id) +
                 (options.start_now ? " 1" : " 0") + (options.keep_display ? " 1" : " 0"));
    // The journal entry and the launch record are stored before the outcome is decided, so a test
    // can inspect them even when the start fails or throws.
    launch = record;
    if (behaviour_ == StartBehaviour::kThrow) throw std::runtime_error("no game executable");
    return behaviour_ == StartBehaviour::kSucceed;
  }
  bool StopGame() override { return true; }
  bool TerminateGameProcess() override {
    journal_.Add("impl.TerminateGameProcess");
    return true;
  }
  bool QuitGame() override {
    journal_.Add("impl.QuitGame");
    return true;
  }
  void GenIFrame(const NUX::PROTOCOLS::GenIFrame&) override {}
  void ModifyLockGameFPS(const NUX::PROTOCOLS::ModifyLockGameFPS&) override {}
  void AdjustResolution(const NUX::PROTOCOLS::GameResolution&) override { journal_.Add("impl.AdjustResolution"); }
  bool SetPaasConfig(const NUX::PROTOCOLS::PaasConfigInfo&) override {
    journal_.Add("impl.SetPaasConfig");
    return true;
  }
  void InputOpMouse(const NUX::PROTOCOLS::InputOPDataInner&) override {}
  void InputKeyboard(const Q9::PROTOCOLS::DeviceInputKeyboard&) override {}
  void InputMouse(const Q9::PROTOCOLS::DeviceInputMouse&) override {}
  void InputGamepad(const zg::XInputGamepadState&) override {}
  void InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify&) override {}
  void InputIMEText(const Q9::PROTOCOLS::DeviceInputIME&) override {}
  void InputXInputData(const NUX::PROTOCOLS::XInputData&) override {}
  void InputMultiTouchData(const Q9::PROTOCOLS::DeviceInputTouchPad&) override {}
  void InputMicrophoneData(const zg::AudioSourceFormat&, const NUX::PROTOCOLS::GameAudioData&) override {}
  void InputAudioDataToCard(const zg::AudioSourceFormat&, const NUX::PROTOCOLS::GameAudioData&) override {}
  void SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel&, std::uint32_t) override {
    journal_.Add("impl.SetVideoStreamChannel");
  }
  void GetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels_R&, std::uint32_t) override {}
  void Reserved1(std::uint32_t) override {}
  void Reserved2(std::uint32_t) override {}
  void Reserved3(std::uint32_t) override {}
  // The exit is passed up to the owner and not recorded here; the owner's side later calls
  // HandleGameExit, and that call is what appears in the journal.
  void OnGameExit(std::uint32_t exit_code) override { owner_->OnGameExit(exit_code); }
  bool Reserved4() override { return true; }
  bool OnFirstStreaming() override { return true; }
  // Configuration and callbacks belong to the owner, so changes made through these references are
  // seen by the facade too.
  zg::GameProxyCfg& GetProxyCfg() override { return owner_->GetProxyCfg(); }
  zg::GameProxyCallbacks& GetCallbacks() override { return owner_->GetCallbacks(); }
  void SyncGameCursor() override {}
  void IMERequireList(std::string) override {}
  void IMESelect(Q9::PROTOCOLS::IMESelect) override {}
  void SetAudioDevice(const std::string&) override {}
  void RestoreResolution() override { journal_.Add("impl.RestoreResolution"); }
  bool HandleGameExit() override {
    journal_.Add("impl.HandleGameExit");
    return true;
  }
  void ResetKeyState() override {}

  // Returned by Initialize after the call has been recorded, so a refused set-up would still show
  // its entry in the journal.
  bool initialize_result = true;
  zg::GameProxyCfg config_seen;
  zg::GameLaunchRecord launch;
  zg::IGameProxy* owner_ = nullptr;

 private:
  Journal& journal_;
  StartBehaviour behaviour_;
};

}  // namespace gameproxy_test
