#pragma once
// The peers of the session tests: a core stand-in that records what the
// handler asks of it, a recording transport, the loop-back RTC engine and a
// python stand-in of the business and online-duration web services.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GSM_GS.pb.h"
#include "tests/rtc_loopback/RtcLoopbackControl.h"
#include "support/temp_folder.h"
#include "zeb_indexer.pb.h"

namespace zeb_session18 {

namespace zg = Zephorama::GAMESERVER;

// What the core would do, reduced to recorded calls and scripted answers.
class CoreStandIn : public zg::IClientBusinessOwner {
 public:
  std::string RefreshPlayToken(bool rearm) override;
  std::string GetPlayToken() override { return token; }
  bool SendToIndexer(const std::string& frame) override;
  bool ReportSessionQuit(std::int32_t reason) override { return Add("ReportSessionQuit " + std::to_string(reason)); }
  void ForwardIndexerEvent(Q9::PROTOCOLS::Event_ZEB2IDX*) override {}
  void ForceQuit(std::uint32_t delay_ms) override { Add("ForceQuit " + std::to_string(delay_ms)); }
  void OnUserOnline() override { Add("OnUserOnline"); }
  void OnClientContextReset(std::int64_t account) override { Add("OnClientContextReset " + std::to_string(account)); }
  bool DispatchInputOp(const Q9::PROTOCOLS::DeviceOpInput&, std::int32_t index, std::int32_t, std::int32_t,
                       std::int32_t, bool) override {
    return Add("DispatchInputOp " + std::to_string(index));
  }
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync&) override { Add("ResetInput"); }
  void ResetAllInput() override {}
  void RequireIMEList() override {}
  void IMESelect(const Q9::PROTOCOLS::IMESelect&) override {}
  void SyncGameCursor() override {}
  void PauseIOOutput(std::uint32_t channel) override { Add("PauseIOOutput " + std::to_string(channel)); }
  void ResumeIOOutput(std::uint32_t) override { Add("ResumeIOOutput"); }
  bool OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t&, bool) override;
  void DoRemoveVStreamChannel(std::uint32_t channel) override {
    Add("DoRemoveVStreamChannel " + std::to_string(channel));
  }
  bool IsVideoChannelStreaming(std::uint32_t channel) override { return channel == streaming_channel; }
  std::int64_t GetSessionId() override { return session_id; }
  bool StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t& code) override;
  bool CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request,
                           NUX::PROTOCOLS::GSMStartStreaming_R& reply) override;
  bool StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply,
                      zg::StreamingSeat& seat, std::int32_t game_mode) override;
  // Like the core: true once the stop order is done, with its forced quit.
  bool DoNoUserQuit() override;
  void OnSessionStopped() override;
  zg::SessionReportValues GetSessionReportValues() override { return report_values; }

  bool Add(const std::string& call);
  std::vector<std::string> Calls();
  std::size_t Count(const std::string& call);
  std::vector<std::string> IndexerFrames();

  // Scripted answers.
  std::string token = "play-token-1";
  std::int64_t session_id = 5150;
  bool start_result = true;
  std::int32_t start_code = 0;
  bool check_result = true;
  bool stream_result = true;
  std::uint32_t opened_channel = 3;
  std::uint32_t streaming_channel = 0;  // the channel that streams, 0 for none
  std::vector<bool> seats_keep_streaming;  // of each StartStreaming
  zg::SessionReportValues report_values;
  std::atomic<bool> stopped{false};
  std::vector<NUX::PROTOCOLS::GSMStartStreaming> streaming_requests;

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<std::string> indexer_frames_;
};

class FramesTransport : public zg::IClientTransport {
 public:
  bool Send(const std::string& frame) override;
  std::vector<std::string> Frames();
  // Frames with these ids, in sending order.
  std::vector<std::string> FramesWith(std::uint8_t link_side, std::uint8_t major, std::uint16_t minor);
  std::function<void(const std::string&)> on_send;

 private:
  std::mutex lock_;
  std::vector<std::string> frames_;
};

// The loop-back engine's control, from a second load of the same library.
jq::ILoopbackControl* LoopbackControl();

// A real handler on the loop-back engine, with the stand-in core and a
// recording data-channel transport.
struct SessionRig {
  // `log_dir` receives the stream dumps (none when empty).
  explicit SessionRig(const zg::OpBusinessCfg& business = zg::OpBusinessCfg(), const std::string& log_dir = "");
  ~SessionRig();
  // A seated and online context of `account` in host mode.
  std::shared_ptr<zg::ClientContext> OnlinePlayer(std::int64_t account, const std::string& device);
  // Runs `work` on the handler's work thread and waits for it.
  void RunOnWorkThread(std::function<void()> work);

  CoreStandIn core;
  std::shared_ptr<FramesTransport> transport = std::make_shared<FramesTransport>();
  jq::ILoopbackControl* control = nullptr;
  std::unique_ptr<zg::ClientBusinessHandler> handler;
  std::atomic<int> power_offs{0};
};

// A start order with one H.264 and one H.265 variant.
NUX::PROTOCOLS::GSMStartGame StartOrder(std::int64_t cid);
// The body of a frame, parsed.
template <class Message>
Message BodyOf(const std::string& frame) {
  Message message;
  message.ParseFromString(frame.substr(14));
  return message;
}

struct WebRequestRecord {
  std::string method;
  std::string path;
  std::string body;
};

// The python stand-in of the web services, answering from a list of replies.
class WebServiceStub {
 public:
  explicit WebServiceStub(const std::string& replies_json);
  ~WebServiceStub();
  WebServiceStub(const WebServiceStub&) = delete;
  WebServiceStub& operator=(const WebServiceStub&) = delete;
  std::string Url(const std::string& path) const;
  std::vector<WebRequestRecord> Requests() const;
  bool WaitForRequests(std::size_t count) const;

 private:
  zeb_test::TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The value of `key` in the query of `path` (still escaped), or "<absent>".
std::string QueryValue(const std::string& path, const std::string& key);

}  // namespace zeb_session18
