/*
 * Lets tests run the session handler and then inspect what it asked of its surroundings. Session
 * wires the handler to an owner, an engine and a transport that answer at once with fixed results.
 * The owner keeps many of its calls as text and the transport keeps its frames, both under a
 * mutex, so a test can read them while handler threads are still adding. The engine keeps nothing
 * and only reports success.
 */
#pragma once
// A real session handler with a recording core, engine and transport.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "common/Clock.h"

namespace zeb_session_test {

namespace zg = Zephorama::GAMESERVER;

class RecordingOwner : public zg::IClientBusinessOwner {
 public:
  std::string RefreshPlayToken(bool) override { return {}; }
  std::string GetPlayToken() override { return {}; }
  bool SendToIndexer(const std::string&) override { return true; }
  // The argument becomes part of the entry, so a reason of 3 is found as "ReportSessionQuit 3".
  bool ReportSessionQuit(std::int32_t reason) override { return Add("ReportSessionQuit " + std::to_string(reason)); }
  void ForwardIndexerEvent(Q9::PROTOCOLS::Event_ZEB2IDX*) override {}
  void ForceQuit(std::uint32_t) override {}
  void OnUserOnline() override { Add("OnUserOnline"); }
  void OnClientContextReset(std::int64_t account) override { Add("OnClientContextReset " + std::to_string(account)); }
  bool DispatchInputOp(const Q9::PROTOCOLS::DeviceOpInput&, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       bool) override {
    return Add("DispatchInputOp");
  }
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync&) override { Add("ResetInput"); }
  void ResetAllInput() override { Add("ResetAllInput"); }
  void RequireIMEList() override { Add("RequireIMEList"); }
  void IMESelect(const Q9::PROTOCOLS::IMESelect&) override { Add("IMESelect"); }
  void SyncGameCursor() override { Add("SyncGameCursor"); }
  void PauseIOOutput(std::uint32_t) override { Add("PauseIOOutput"); }
  void ResumeIOOutput(std::uint32_t) override { Add("ResumeIOOutput"); }
  // Reports success but leaves the caller's channel number as it was.
  bool OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings&, std::uint32_t&, bool) override {
    return Add("OpenVideoStreamChannel");
  }
  void DoRemoveVStreamChannel(std::uint32_t) override { Add("DoRemoveVStreamChannel"); }
  bool IsVideoChannelStreaming(std::uint32_t) override { return false; }

  // Returns true so that an override can record its call and report success in one expression.
  bool Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
    return true;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  // Compares whole entries, arguments included. It must not hold lock_ itself, because Calls()
  // takes that mutex and it is not recursive.
  bool Has(const std::string& call) {
    for (const auto& made : Calls()) {
      if (made == call) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

class RecordingEngine : public zg::IRtcEngineWrapper {
 public:
  explicit RecordingEngine(bool loads) : loads_(loads) {}
  bool LoadRtcLibrary() override { return loads_; }
  void Release() override {}
  bool SendMessage(std::int64_t, const std::string&) override { return true; }

 private:
  bool loads_;
};

class RecordingTransport : public zg::IClientTransport {
 public:
  bool Send(const std::string& frame) override {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(frame);
    return true;
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> frames_;
};

struct Session {
  explicit Session(const zg::Clock& clock = zg::SystemClock::instance(), std::uint32_t buffers = 8,
                   std::uint32_t no_input_default_ms = 30000) {
    zg::ClientBusinessSettings settings;
    settings.client_net.proj_flag = 0x5a45;
    settings.client_net.buf_cache_size = buffers;
    settings.client_net.alive_check_time_limit = no_input_default_ms;
    handler = std::make_unique<zg::ClientBusinessHandler>(owner, std::make_unique<RecordingEngine>(true), clock);
    handler->InitializeClientBusinessHandler(settings);
    // The transport is shared, so the test can still read its frames after handing it over.
    handler->SetTransport(zg::TransportMode::kDataChannel, transport);
  }
  // Runs before any member is destroyed, so the handler stops while its owner and transport still
  // exist.
  ~Session() { handler->Stop(); }

  // Declared before the handler, which refers to it: members are destroyed in reverse order, so
  // the handler goes first.
  RecordingOwner owner;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::unique_ptr<zg::ClientBusinessHandler> handler;
};

}  // namespace zeb_session_test
