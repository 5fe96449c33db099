// The indexer link's frames: checks and dispatch of what arrives, the replies
// to the token and update requests, and the heartbeats, events and relayed
// frames that go out.
#include <climits>
#include <sstream>

#include "common/LogMessage.h"
#include "net/IndexerExchangeEndpoint.h"
#include "common/LogLevel.h"
#include "protocol/FrameReader.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace pb = Q9::PROTOCOLS;
namespace ids = NUX::PROTOCOLS;

// Stamped on each outgoing id and demanded of each incoming frame, so both directions follow this
// one value.
constexpr std::uint8_t kIndexerLinkSide = ids::ENUM_LINKSIDE_ZEB_IDX;

transLayerId IndexerId(std::uint8_t major_id, std::uint16_t minor_id) {
  transLayerId id;
  id.linkSide = kIndexerLinkSide;
  id.major = major_id;
  id.minor = minor_id;
  return id;
}

// Parses the body as far as it goes; a failure is logged and the partly
// filled message is handed on all the same.
void ParseLeniently(const ReceivedFrame& frame, google::protobuf::Message& message) {
  // ParseFromArray takes an int, so the size is checked first; a body above INT_MAX would turn
  // into a wrong length in the cast. Such a body is not read at all, and the message stays as it
  // was passed in.
  const bool parsed = frame.body_size <= static_cast<std::size_t>(INT_MAX) &&
                      message.ParseFromArray(frame.body, static_cast<int>(frame.body_size));
  if (!parsed) {
    ZEB_LOG(loglevel::kWarning) << "Indexer: the body of frame (" << int(frame.header.linkSide) << ", "
                              << int(frame.header.major) << ", " << frame.header.minor << ") does not parse as "
                              << message.GetTypeName() << "; handed on as far as it was read";
  }
}

}  // namespace

// Called by RecvThread for each non-empty payload. False means the frame could not be read or
// carries another link side; a readable frame with an unserved major or minor id is passed over
// and still returns true.
bool IndexerExchangeEndpoint::DispatchMessage(const std::string& payload) {
  ReceivedFrame frame;
  switch (FrameReader::Read(payload, settings_.proj_flag, FramePolicy::IndexerLink(), frame)) {
    case FrameStatus::kTooShort:
      ZEB_LOG(loglevel::kError) << "Indexer: Can't read transLayerHeader from message payload";
      return false;
    case FrameStatus::kBadLength:
      ZEB_LOG(loglevel::kError) << "Indexer:Can't read transLayerBody from message payload";
      return false;
    case FrameStatus::kBadProjFlag:  // not refused under the indexer link's policy
    case FrameStatus::kOk:
      break;
  }
  // Checked before the major id, because the ids below have their meaning within this link side.
  if (frame.header.linkSide != kIndexerLinkSide) {
    ZEB_LOG(loglevel::kError) << "Indexer: Protocol header not available";
    return false;
  }
  switch (frame.header.major) {
    case ids::ENUM_MSG_ZEB_IDX_MA_SESSION:
      DispatchSession(frame);
      break;
    case ids::ENUM_MSG_ZEB_IDX_MA_WEBRTC:
      if (frame.header.minor == ids::ENUM_MSG_ZEB_IDX_MA_WEBRTC_MI_ASK_OFFER ||
          frame.header.minor == ids::ENUM_MSG_ZEB_IDX_MA_WEBRTC_MI_SEND_SDP) {
        // The owner gets the whole payload, header included, with the body unparsed. Other minor
        // ids of this group are passed over without a log line.
        owner_.OnIndexerWebrtcMessage(payload);
      }
      break;
    default:  // reports and commands from the indexer are not served
      ZEB_LOG(loglevel::kWarning) << "Indexer: frame (" << int(frame.header.linkSide) << ", "
                                << int(frame.header.major) << ", " << frame.header.minor << ") is not served";
      break;
  }
  return true;
}

// Start and stop requests go to the owner and get no reply from here, while the token and update
// requests are answered by their own methods. The parse is lenient, so the owner may receive a
// start or stop message with fields unset.
void IndexerExchangeEndpoint::DispatchSession(const ReceivedFrame& frame) {
  switch (frame.header.minor) {
    case ids::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_START_APPSTREAM: {
      pb::StartAppStream start;
      ParseLeniently(frame, start);
      ZEB_LOG(loglevel::kInfo) << "[StartGame] Indexer: ***ZEB recv start game msg,StartAPPStream,"
                             << LogSafeMultiLineText(start);
      owner_.OnIndexerStartAppStream(start);
      break;
    }
    case ids::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_STOP_APPSTREAM: {
      pb::StopAppStream stop;
      ParseLeniently(frame, stop);
      ZEB_LOG(loglevel::kInfo) << "[StopGame] Indexer: ***ZEB recv game exit msg," << LogSafeMultiLineText(stop);
      owner_.OnIndexerStopAppStream(stop);
      break;
    }
    case ids::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_GET_TOKEN:
      AnswerTokenRequest(frame);
      break;
    case ids::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_UPDATE_STREAM:
      AnswerUpdateStream(frame);
      break;
    default:  // open and close stream are never sent to the agent
      ZEB_LOG(loglevel::kError) << "Indexer: Unknow message,It never happens";
      break;
  }
}

// Answers in one pass on the receive thread: read the request, have the owner renew the token,
// fill the reply, pack it and queue it. The frame leaves later, from the send thread.
void IndexerExchangeEndpoint::AnswerTokenRequest(const ReceivedFrame& frame) {
  ZEB_LOG(loglevel::kInfo) << "Indexer: get play Token";
  // The reply names the request's session, as the update reply does.
  pb::RequireToken request;
  ParseLeniently(frame, request);
  const std::string play_token = owner_.RenewPlayToken();
  if (play_token.empty()) ZEB_LOG(loglevel::kWarning) << "Indexer: the renewed play token is empty";
  pb::RequireToken_R reply;
  // When the body did not parse far enough to hold the session id, this copies the field's default
  // value.
  reply.set_sid(request.sid());
  reply.set_error_code(0);
  reply.set_error_msg("Get playtoken successful!");
  reply.set_play_token(play_token);
  reply.set_cid(owner_.ContainerId());
  std::string out;
  // The reply goes out under the same major and minor ids as the request.
  ProtoPacker::Instance().Pack(IndexerId(ids::ENUM_MSG_ZEB_IDX_MA_SESSION,
                                         ids::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_GET_TOKEN),
                               &reply, out);
  SendMessage(out);
  ZEB_LOG(loglevel::kInfo) << "Indexer: get play Token result: " << LogSafeMultiLineText(reply);
}

void IndexerExchangeEndpoint::AnswerUpdateStream(const ReceivedFrame& frame) {
  pb::UpdateStream update;
  ParseLeniently(frame, update);
  ZEB_LOG(loglevel::kInfo) << "Indexer: UpdateStream，" << LogSafeMultiLineText(update);
  pb::UpdateStream_R reply;
  reply.set_sid(update.sid());
  // The success values go in before the owner is handed the reply, so that whatever the owner sets
  // there is not overwritten. The reply is logged and packed after that call for the same reason.
  reply.set_error_code(0);
  reply.set_error_msg("update success");
  owner_.OnIndexerUpdateStream(update, reply);
  ZEB_LOG(loglevel::kInfo) << "Indexer: UpdateStream Result，" << LogSafeMultiLineText(reply);
  std::string out;
  ProtoPacker::Instance().Pack(IndexerId(ids::ENUM_MSG_ZEB_IDX_MA_SESSION,
                                         ids::ENUM_MSG_ZEB_IDX_MA_SESSION_MI_UPDATE_STREAM),
                               &reply, out);
  // Unlike a game-state event, a reply is not kept: if the link has dropped meanwhile or the queue
  // is full, it is lost and the result is not looked at.
  SendMessage(out);
}

// One link in a chain: OnOpen posts the first heartbeat event and each call with repost set asks
// for the next. Returning early posts nothing, which ends the chain until the link opens again.
void IndexerExchangeEndpoint::DoHeartbeat(const pb::HeartBeat_ZEB2IDX& message, bool repost) {
  if (stop_ || !connected_) {
    ZEB_LOG(loglevel::kInfo) << "Connection breaked,so it do NOT post heartbeat.";
    return;
  }
  heartbeat_stamps_.push_back(options_.ticks());
  // Stamps are logged in groups of five and then cleared, so the vector stays small. Ticks of 100,
  // 200, 300, 400 and 500 come out as "100.200.300.400.500." on the fifth call.
  if (heartbeat_stamps_.size() >= 5) {
    std::ostringstream stamps;
    for (const std::uint64_t stamp : heartbeat_stamps_) stamps << stamp << ".";
    ZEB_LOG(loglevel::kInfo) << "[IndexerExchangeEndpoint::DoHeartbeat] timestamps:" << stamps.str() << "\n";
    heartbeat_stamps_.clear();
  }
  std::string out;
  ProtoPacker::Instance().Pack(IndexerId(ids::ENUM_MSG_ZEB_IDX_MA_REPORT,
                                         ids::ENUM_MSG_ZEB_IDX_MA_REPORT_MI_HEATBEAT),
                               &message, out);
  send_queue_.TryPush(std::move(out));  // a full queue loses the heartbeat
  // Independent of the push above, so a heartbeat lost to a full queue does not break the chain.
  // The delay comes from the settings, whereas the first event after an open has none.
  if (repost) {
    DelayedEvent next;
    next.id = kEventIndexerHeartbeat;
    next.delay_ms = settings_.register_heartbeat_interval;
    owner_.PostEvent(next);
  }
}

// Does not turn back when the link is down, as DoHeartbeat does: the event must reach
// KeepGameState to be sent after a reconnect. Once stopping has begun it is discarded.
void IndexerExchangeEndpoint::DoReportGameState(const pb::Event_ZEB2IDX& message) {
  if (stop_) return;
  ZEB_LOG(loglevel::kInfo) << "[StopGame] Indexer::DoReportGameState " << LogSafeMultiLineText(message);
  std::string out;
  ProtoPacker::Instance().Pack(IndexerId(ids::ENUM_MSG_ZEB_IDX_MA_REPORT,
                                         ids::ENUM_MSG_ZEB_IDX_MA_REPORT_MI_EVENT),
                               &message, out);
  // KeepGameState has to stand first in the condition, because it does the storing and queuing;
  // behind the connected_ test it would be skipped whenever the link is up.
  if (!KeepGameState(out) && !connected_) {
    ZEB_LOG(loglevel::kWarning) << "Indexer: the link is down, the game-state event is kept until it is back";
  }
}

// True means queued, not sent: the link can still drop before the send thread takes the frame.
// KeepGameState calls this while holding kept_lock_, so taking that lock here would deadlock.
bool IndexerExchangeEndpoint::SendMessage(const std::string& frame) {
  if (stop_ || !connected_) return false;
  return send_queue_.TryPush(frame);
}

}  // namespace Zephorama::GAMESERVER
