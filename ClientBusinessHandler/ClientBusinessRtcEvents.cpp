// What the session handler does on the RTC engine's events, and the
// once-a-second statistics for the players.
#include <algorithm>
#include <chrono>

#include <json/reader.h>
#include <json/value.h>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "common/LogLevel.h"
#include "GSINNER.pb.h"
#include "common/BigDataRecords.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace pid = NUX::PROTOCOLS;

constexpr transLayerId kModifyVideoEncIds{pid::ENUM_LINKID_SDK_ZEB, pid::ENUM_MSG_ZEB_SDK_MA_AV,
                                          pid::ENUM_MSG_ZEB_SDK_MA_AV_MI_MODIFY_ENC};
constexpr std::chrono::milliseconds kStatsPeriod{1000};
// The thread looks every 16 ms whether the 1000 ms are over, so a report goes out a little late.
// The next second counts from that moment, so the delay is not made up.
constexpr std::chrono::milliseconds kStatsPoll{16};

}  // namespace

// The flag lets RtcStateThread send its reports and lets a later offer kick the connected player.
void ClientBusinessHandler::OnRtcConnected() {
  ZEB_LOG(loglevel::kInfo) << "rtc: connected!!!";
  rtc_connected_ = true;
}

// The remembered bitrate goes back to 0, so the first estimate of the next connection is not
// measured against the old network's rate.
void ClientBusinessHandler::OnRtcDisconnected() {
  ZEB_LOG(loglevel::kInfo) << "rtc: disconnected!!!";
  PauseIoOutput(0);
  rtc_connected_ = false;
  last_bitrate_kbps_ = 0;
  owner_.ResetAllInput();
}

void ClientBusinessHandler::OnRtcDataChannel() { ZEB_LOG(loglevel::kInfo) << "rtc: on datachannel!!!"; }

// The filter compares raw estimates, so the raw one is remembered and not the bounded one. With a
// stream minimum of 3000 and a ceiling above it, an estimate of 1200 stores 1200 but orders 3000.
void ClientBusinessHandler::OnRtcSetBitrate(std::int32_t kbps) {
  ZEB_LOG(loglevel::kInfo) << "rtc: inner set bitrate ( " << kbps << " kbps)";
  if (BitrateDiscarded(bitrate_filter_, last_bitrate_kbps_, kbps)) {
    ZEB_LOG(loglevel::kInfo) << "rtc: set bitrate,discard";
    return;
  }
  last_bitrate_kbps_ = kbps;
  const std::uint32_t rate = EstimateWithinStreamBounds(kbps);
  Q9::PROTOCOLS::ModifyVideoEnc modify;
  modify.set_video_bit_rate(rate);
  modify.set_video_max_bit_rate(rate);
  std::string frame;
  ProtoPacker::Instance().Pack(kModifyVideoEncIds, &modify, frame);
  // The order enters the first player's context by the same door as received frames; the origin
  // marks it as the agent's own.
  DeliverToClientContext(frame, FrameOrigin::kAgentOrder);
}

// The estimate follows the network. Below the stream's minimum or outside the
// agent's bounds the encoder change would be refused whole and the encoder
// would keep a rate the network no longer carries, so the estimate is brought
// within them instead.
std::uint32_t ClientBusinessHandler::EstimateWithinStreamBounds(std::int32_t kbps) {
  std::uint32_t floor = StartOrderBounds::kMinKbps;
  if (auto first = contexts_.FirstContext()) {
    floor = std::max(floor, first->RunningMediaSettings().video_min_bit_rate());
  }
  const std::int64_t ceiling = StartOrderBounds::kMaxKbps;
  // std::clamp needs a low bound no higher than the high one, so a stream minimum above the
  // ceiling is cut to the ceiling. The signed 64-bit arithmetic brings a negative estimate up to
  // the floor instead of letting it wrap to a huge rate.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(kbps, std::min<std::int64_t>(floor, ceiling), ceiling));
}

// The context changes first, because the engine is then given the streaming request read from that
// context. With no player the selection is not remembered either.
void ClientBusinessHandler::OnRtcSelectEncoder(std::int32_t encoder) {
  auto first = contexts_.FirstContext();
  if (!first) return;
  first->SelectEncoder(encoder);
  selected_encoder_ = encoder;
  if (rtc_engine_) rtc_engine_->SetBitrate(first->Account(), first->StartStreamingRequest());
}

void ClientBusinessHandler::OnRtcRequireIdr() {
  ZEB_LOG(loglevel::kInfo) << "rtc: inner require idr!!!";
  RequireIFrame(ServedVideoChannel(), false);
}

// Falls back to the first player when there is no engine or its id matches no context, and to
// channel 0 when nobody is there.
std::uint32_t ClientBusinessHandler::ServedVideoChannel() {
  // Channel numbers keep counting as players come and go: the key frame is
  // for the channel of the player whose peer the engine serves.
  std::shared_ptr<ClientContext> served;
  if (rtc_engine_) served = contexts_.Find(rtc_engine_->ConnectedCid());
  if (!served) served = contexts_.FirstContext();
  return served ? served->VideoChannel() : 0;
}

void ClientBusinessHandler::OnRtcDataChannelOpen() {
  ZEB_LOG(loglevel::kInfo) << "rtc: data channel open!!!";
  if (auto first = contexts_.FirstContext()) first->MarkDataChannelOpen();
}

void ClientBusinessHandler::OnRtcDataChannelClose() { ZEB_LOG(loglevel::kInfo) << "rtc: data channel close!!!"; }

// Only binary messages are delivered, as player input to the first context. Text messages are
// dropped, and their warnings are paced so that a stream of them cannot flood the log.
void ClientBusinessHandler::OnRtcDataChannelMessage(const std::uint8_t* data, std::uint32_t size, bool binary) {
  if (!binary) {
    if (const auto count = rtc_text_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "rtc: datachannel noly support protobuf format" << LogPace::HeldBackText(*count);
    }
    return;
  }
  if (data == nullptr && size > 0) return;
  DeliverToClientContext(std::string(reinterpret_cast<const char*>(data), size));
}

// A text that parses replaces the whole stored value. One that does not leaves the previous value
// in place, so the record below then repeats the older figures, or is null if none ever parsed.
void ClientBusinessHandler::rtc_state_message(const std::string& text) {
  std::lock_guard<std::mutex> guard(stats_lock_);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
    rtc_stats_ = std::make_unique<Json::Value>(std::move(parsed));
  } else {
    ZEB_LOG(loglevel::kError) << "parse rtc state failed";
  }
  ReportBigDataJson(loglevel::kInfo, __FILE__, __LINE__,
                    "Zephorama::GAMESERVER::ClientBusinessHandler::rtc_state_message",
                    rtc_stats_ ? *rtc_stats_ : Json::Value());
}

void ClientBusinessHandler::OnRtcError(std::int32_t code, const std::string& message) {
  // The engine's reason may quote the player's SDP.
  ZEB_LOG(loglevel::kError) << "rtc: error code = " << code << ",error msg = "
                            << LogEscapedText(message, kLogPeerLineLimit);
}

void ClientBusinessHandler::OnRtcDecoderType(std::int32_t type) {
  // Types outside 1 to 3 are logged with an empty name.
  const char* name = type == 1 ? "H264" : type == 2 ? "HEVC" : type == 3 ? "VP8" : "";
  ZEB_LOG(loglevel::kInfo) << "rtc: decoder type is " << name;
}

// Fills three of the figures, and SetLatestRenderStatus the fourth. Both share stats_lock_ with
// the report, which so never sees a half-written set.
void ClientBusinessHandler::SetLatestEncoderStatus(const NUX::PROTOCOLS::EncoderStatus& status) {
  std::lock_guard<std::mutex> guard(stats_lock_);
  encoder_figures_.enc_time = status.enctime();
  encoder_figures_.fps = status.fps();
  encoder_figures_.avg_qp = status.avgqp();
}

void ClientBusinessHandler::SetLatestRenderStatus(const NUX::PROTOCOLS::RenderStatus& status) {
  std::lock_guard<std::mutex> guard(stats_lock_);
  encoder_figures_.game_fps = status.fps();
}

void ClientBusinessHandler::RtcStateThread(const StopToken& token) {
  auto last = clock_.now();
  // A stopping session sends no more reports; the thread itself ends only
  // with Stop, which joins it.
  while (!token.StopRequested()) {
    const auto now = clock_.now();
    // The time of the last report stands still while the peer is disconnected. After a gap of a
    // minute the first report is therefore due at once, not a second after the connection.
    if (stopping_ || !rtc_connected_ || now - last < kStatsPeriod) {
      token.WaitFor(kStatsPoll);
      continue;
    }
    // The time is moved on before the checks below. When there is no player or no statistics yet,
    // the loop then waits out a full period instead of spinning.
    last = now;
    if (!contexts_.FirstContext()) continue;
    Q9::PROTOCOLS::StatisticReport report;
    {
      // The lock covers only the copying of figures. Logging and sending happen outside it, so
      // they do not hold up the engine's next state text.
      std::lock_guard<std::mutex> guard(stats_lock_);
      if (!rtc_stats_ || rtc_stats_->isNull()) continue;
      FillServerReport(*rtc_stats_, encoder_figures_, *report.mutable_server_report());
    }
    ZEB_LOG(loglevel::kInfo) << "send rtc state:" << LogSafeText(report);
    BroadcastStatisticReport(report);
  }
}

void ClientBusinessHandler::BroadcastStatisticReport(const Q9::PROTOCOLS::StatisticReport& report) {
  for (auto& context : contexts_.Snapshot()) context->SendStatisticReport(report);
}

// Without a player the frame is dropped silently.
void ClientBusinessHandler::DeliverToClientContext(const std::string& frame, FrameOrigin origin) {
  if (auto first = contexts_.FirstContext()) first->PushReceived(frame.data(), frame.size(), origin);
}

}  // namespace Zephorama::GAMESERVER
