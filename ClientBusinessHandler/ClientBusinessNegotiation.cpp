// The WebRTC negotiation of the session handler: the indexer's WebRTC frames,
// the two offer procedures, the answers and the engine's peer connection.
#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "common/LogLevel.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "main/GSInitParam.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "protocol_common.pb.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace pid = NUX::PROTOCOLS;

using SendSDP = Q9::PROTOCOLS::RTCWebrtcSendSDP;

// ReadIndexerRtcFrame takes a frame only with link side 2 and major 2. Minor 0 then asks for an
// offer and minor 1 brings the player's answer; a frame with another minor is dropped without a
// line in the log.
constexpr std::uint8_t kLinkSideIndexer = 2;
constexpr std::uint8_t kMajorWebrtc = 2;
constexpr std::uint16_t kMinorAskOffer = 0;
constexpr std::uint16_t kMinorSendSdp = 1;
// The same message type leaves by two roads, and its ids have to fit the road: these for
// SendToIndexer, kWebsocketSdpIds for the player's own link.
constexpr transLayerId kIndexerSdpIds{pid::ENUM_LINKSIDE_ZEB_IDX, pid::ENUM_MSG_ZEB_IDX_MA_WEBRTC,
                                      pid::ENUM_MSG_ZEB_IDX_MA_WEBRTC_MI_SEND_SDP};
constexpr transLayerId kWebsocketSdpIds{pid::ENUM_LINKID_SDK_ZEB, pid::ENUM_MSG_ZEB_SDK_MA_WEBRTC,
                                        pid::ENUM_MSG_ZEB_SDK_MA_WEBRTC_MI_SEND_SDP};
constexpr transLayerId kCloudKickIds{pid::ENUM_LINKID_SDK_ZEB, pid::ENUM_MSG_ZEB_SDK_MA_CMD,
                                     pid::ENUM_MSG_ZEB_SDK_MA_CMD_MI_KICK};
constexpr std::int32_t kClientTypeMobileWeb = 3;
constexpr std::int32_t kClientTypePcWeb = 6;

// The road decides two steps of OfferProcedure. Only kIndexer compares the request's play token
// and may kick the connected player; on kWebsocket the request is a null pointer and must not be
// read.
enum class OfferPath { kIndexer, kWebsocket };

// Sets the outcome only. The session id and the container id are the caller's to set, and the SDP
// text is added after this call when an offer succeeds.
void FillRow(SendSDP& reply, const char* msg, std::int32_t error_code, SendSDP::WebrtcSDPType type) {
  reply.set_msg(msg);
  reply.set_error_code(error_code);
  reply.set_sdp_type(type);
}

// The tail of a paced line that stands for more than one event.
std::string HeldBack(std::uint64_t count) {
  // The count includes the event the line itself tells of: 1 gives no tail, 5 gives " (4 more
  // since the last line)".
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

}  // namespace

void ClientBusinessHandler::OnIndexerRtcMessage(const std::string& frame) { ReadIndexerRtcFrame(std::string(frame)); }

// The header is judged from the outside in, project flag, link side, major, minor, and the body is
// parsed only when all of them fit. The work itself is posted, so this call returns without
// waiting for the engine.
void ClientBusinessHandler::ReadIndexerRtcFrame(const std::string& frame) {
  transLayerHeader header;
  // A header that cannot be read ends here silently, while the three checks below each log their
  // refusal.
  if (!header.ReadFrom(frame.data(), frame.size())) return;
  if (header.proj_flag != kProjectFlag) {
    ZEB_LOG(loglevel::kError) << "rtc: read proj_flag ERROR !!!";
    return;
  }
  if (header.linkSide != kLinkSideIndexer) {
    ZEB_LOG(loglevel::kError) << "rtc: link side unmatch!!! linkSide:" << unsigned(header.linkSide) << ","
                                << unsigned(header.major) << "," << header.minor;
    return;
  }
  if (header.major != kMajorWebrtc) {
    ZEB_LOG(loglevel::kError) << "rtc: only support ENUM_MSG_ZEB_IDX_MA_WEBRTC major";
    return;
  }
  // This relies on the header having been read: substr throws when the start lies beyond the end
  // of the frame.
  const std::string body = frame.substr(transLayerHeader::kSize);
  if (header.minor == kMinorAskOffer) {
    Q9::PROTOCOLS::RTCWebrtcAskOffer request;
    request.ParseFromString(body);
    const std::string text = LogSafeText(request);
    ZEB_LOG(loglevel::kInfo) << "rtc: recv ask offer msg," << text;
    // The closure holds its own copy of the request, since the local one is gone when this
    // function returns. It also holds a plain pointer to the handler, which must outlive the
    // posted work.
    PostPendingWork({[this, request] { DoAskOffer(request); }, "DoAskOffer"}, text);
  } else if (header.minor == kMinorSendSdp) {
    SendSDP answer;
    answer.ParseFromString(body);
    ZEB_LOG(loglevel::kInfo) << "rtc: recv sdp";
    // The answer is the player's text, relayed: the line gives its size.
    PostPendingWork({[this, answer] { DoRecvAnswerSDP(answer); }, "DoRecvAnswerSDP"},
                    LogPeerText(answer, {"sdp"}));
  }
}

namespace {

// The steps both offer paths share; the reply is filled for every outcome.
class OfferProcedure {
 public:
  // Keeps references and a plain pointer, so it is made as a temporary for one Run and not stored.
  // The engine may be null; Run then ends with the failed local SDP, code 116021.
  OfferProcedure(ClientBusinessHandler& handler, IClientBusinessOwner& owner, IRtcEngineWrapper* engine)
      : handler_(handler), owner_(owner), engine_(engine) {}

  // The checks go from cheap to costly: token, player, peer connection, local SDP. The first that
  // fails fills its row and returns, so the reply carries an SDP only together with error code 0.
  // The caller sends the reply whatever the outcome.
  void Run(OfferPath path, const Q9::PROTOCOLS::RTCWebrtcAskOffer* request, SendSDP& reply) {
    // With no current play token nobody can prove a right to the stream.
    const std::string current = owner_.GetPlayToken();
    if (current.empty()) {
      FillRow(reply, "Invalid token", 116009, SendSDP::Offer);
      ZEB_LOG(loglevel::kError) << "rtc: token is invalid! no access!";
      return;
    }
    // The path is tested first because the request is null on the websocket road. A play_token
    // setting of 0 turns off the comparison alone; an empty current token has already been refused
    // above.
    if (path == OfferPath::kIndexer && DebugInfoSettings::instance().play_token() != 0 &&
        request->play_token() != current) {
      // A token that does not match also makes the owner refresh its token, which the refusal for
      // an empty one does not.
      owner_.RefreshPlayToken(false);
      FillRow(reply, "Invalid token", 116009, SendSDP::Offer);
      ZEB_LOG(loglevel::kError) << "rtc: token is invalid! no access!";
      return;
    }
    auto first = handler_.Contexts().FirstContext();
    if (!first) {
      FillRow(reply, "internal error", 116001, SendSDP::Offer);
      return;
    }
    // The first offer uses the peer connection as it stands; a later one stops it and starts a
    // fresh one. The flag is taken only after the token and player checks, so a request refused
    // there leaves it untouched. If the local SDP then fails, the flag stays taken and the next
    // request rebuilds the peer.
    if (!handler_.TakeFirstOffer()) {
      // The kick has to go out before the stop, while the connected flag still speaks of the old
      // peer.
      if (path == OfferPath::kIndexer) KickSameUserWhenConnected();
      handler_.StopWebrtcServer();
      // The order is passed as a copy. StartWebrtcServer locks start_game_lock_ to store it again,
      // so the lock must not be held across this call.
      if (!handler_.StartWebrtcServer(handler_.StartGameOrder())) {
        ZEB_LOG(loglevel::kError) << "rtc: ask offer message response failed (peerconnection)";
        FillRow(reply, "Failed to create peerconnection", 116020, SendSDP::Offer);
        return;
      }
    }
    const auto sdp = engine_ ? engine_->CreateSdp(first->Account()) : std::nullopt;
    if (!sdp) {
      ZEB_LOG(loglevel::kError) << "rtc: ask offer message response failed (offer)";
      FillRow(reply, "Failed to create localsdp", 116021, SendSDP::Offer);
      return;
    }
    FillRow(reply, "create offer success", 0, SendSDP::Offer);
    reply.set_sdp(*sdp);
  }

 private:
  // Both conditions must hold: a connected peer and a web client. A connected client of type 6
  // gets the kick; one of type 1, or a type 6 whose peer is not connected, gets nothing.
  void KickSameUserWhenConnected() {
    const std::int32_t client_type = handler_.StartGameOrder().client_type();
    if (!handler_.IsRtcConnected() || (client_type != kClientTypeMobileWeb && client_type != kClientTypePcWeb)) return;
    Q9::PROTOCOLS::CloudKick kick;
    kick.set_reason(Q9::PROTOCOLS::CloudKick::SAME_USER_LOGIN);
    ZEB_LOG(loglevel::kInfo) << LogSafeText(kick);
    std::string frame;
    ProtoPacker::Instance().Pack(kCloudKickIds, &kick, frame);
    handler_.SendPacket(frame);
  }

  ClientBusinessHandler& handler_;
  IClientBusinessOwner& owner_;
  IRtcEngineWrapper* engine_;
};

}  // namespace

// Reading and clearing are one atomic step, so two requests that arrive together cannot both take
// the same first offer.
bool ClientBusinessHandler::TakeFirstOffer() { return first_offer_.exchange(false); }

// Returns a copy made under the lock, so the caller can read it at leisure while another thread
// stores a new order.
NUX::PROTOCOLS::GSMStartGame ClientBusinessHandler::StartGameOrder() {
  std::lock_guard<std::mutex> guard(start_game_lock_);
  return start_game_;
}

// The transport is chosen before the procedure runs, so it holds even when the offer is then
// refused. The indexer gets a reply in every case, with the error row in place of an SDP.
void ClientBusinessHandler::DoAskOffer(const Q9::PROTOCOLS::RTCWebrtcAskOffer& request) {
  // The offer is for the first player, who then hears over its data channel.
  if (auto first = contexts_.FirstContext()) ws_links_.SelectTransport(first->SessionId(), TransportMode::kDataChannel);
  ZEB_LOG(loglevel::kInfo) << "rtc: askoffer from indexer";
  SendSDP reply;
  reply.set_sid(owner_.GetSessionId());
  reply.set_containerid(container_id_);
  OfferProcedure(*this, owner_, rtc_engine_.get()).Run(OfferPath::kIndexer, &request, reply);
  ZEB_LOG(loglevel::kInfo) << "rtc: send offer : " << LogSafeMultiLineText(reply);
  std::string frame;
  ProtoPacker::Instance().Pack(kIndexerSdpIds, &reply, frame);
  owner_.SendToIndexer(frame);
}

// Runs the same procedure as DoAskOffer but without a play token to compare. The reply goes back
// over the asking link alone.
void ClientBusinessHandler::AskOfferFromWebsocket(std::int64_t link) {
  ws_links_.SelectTransport(link, TransportMode::kWebsocket);
  ZEB_LOG(loglevel::kInfo) << "rtc: askoffer from client websocket";
  SendSDP reply;
  reply.set_sid(owner_.GetSessionId());
  reply.set_containerid(container_id_);
  OfferProcedure(*this, owner_, rtc_engine_.get()).Run(OfferPath::kWebsocket, nullptr, reply);
  std::string frame;
  ProtoPacker::Instance().Pack(kWebsocketSdpIds, &reply, frame);
  SendToAskingLink(link, frame);
  ZEB_LOG(loglevel::kInfo) << "websocket server: send offer," << LogSafeText(reply);
}

bool ClientBusinessHandler::SendToAskingLink(std::int64_t link, const std::string& frame) {
  // An offer or an answer's result belongs to the player that asked: when
  // its link has closed meanwhile, no other player gets it.
  // A player that asks and closes its link, over and over, costs the log one
  // line a second, shared with the other replies dropped so.
  if (!ws_links_.IsOpen(link)) {
    // Admit gives a count only when a line is due; otherwise the drop is merely counted and shows
    // up in a later line.
    if (const auto count = reply_dropped_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "websocket server: session " << link
                                  << " closed before its negotiation reply, which is dropped" << HeldBack(*count);
    }
    return false;
  }
  return SendToWebsocket(link, frame);
}

// Returns nothing when the engine took the answer, otherwise the filled refusal. Sending is left
// to the two callers, as each has its own ids and its own road back.
std::optional<SendSDP> ClientBusinessHandler::TakeAnswer(const Q9::PROTOCOLS::RTCWebrtcSendSDP& answer) {
  const char* refusal = nullptr;
  // Both fields must be present and the type must be Answer, so an offer sent back by mistake
  // never reaches the engine.
  if (!answer.has_sdp_type() || answer.sdp_type() != SendSDP::Answer || !answer.has_sdp()) {
    refusal = "the message carries no SDP answer";
  } else {
    auto first = contexts_.FirstContext();
    if (!first || !rtc_engine_) {
      refusal = "no player's peer connection waits for it";
    } else if (!rtc_engine_->SetSdp(first->Account(), answer.sdp())) {
      // The engine has logged what it could not take.
      refusal = "the engine refused it";
    }
  }
  if (refusal == nullptr) {
    ZEB_LOG(loglevel::kInfo) << "rtc: set remote sdp fin";
    return std::nullopt;
  }
  // The player is told, so that it can say why it shows nothing.
  SendSDP reply;
  reply.set_sid(owner_.GetSessionId());
  reply.set_containerid(container_id_);
  // The three refusals share one code and text towards the player; which of them it was stands
  // only in the log.
  FillRow(reply, "Failed to set answer", 116022, SendSDP::Answer);
  ZEB_LOG(loglevel::kError) << "rtc: the player's answer is refused: " << refusal;
  ZEB_LOG(loglevel::kError) << "rtc: " << LogSafeText(reply);
  return reply;
}

// A successful answer gets no reply; the indexer hears of a refusal only.
void ClientBusinessHandler::DoRecvAnswerSDP(const Q9::PROTOCOLS::RTCWebrtcSendSDP& answer) {
  const std::optional<SendSDP> refused = TakeAnswer(answer);
  if (!refused) return;
  std::string frame;
  ProtoPacker::Instance().Pack(kIndexerSdpIds, &*refused, frame);
  owner_.SendToIndexer(frame);
}

// Takes the answer at once on the calling thread, whereas the indexer's answer waits as posted
// work. The link serves only to return a refusal.
void ClientBusinessHandler::OnClientSdpAnswer(const Q9::PROTOCOLS::RTCWebrtcSendSDP& sdp, std::int64_t link) {
  ZEB_LOG(loglevel::kInfo) << "websocket server: recv answer, " << LogPeerText(sdp, {"sdp"});
  const std::optional<SendSDP> refused = TakeAnswer(sdp);
  if (!refused) return;
  std::string frame;
  ProtoPacker::Instance().Pack(kWebsocketSdpIds, &*refused, frame);
  SendToAskingLink(link, frame);
}

// Stores the order before anything can fail, so StartGameOrder gives the new one even when this
// returns false. Without a player or an engine nothing is started.
bool ClientBusinessHandler::StartWebrtcServer(const NUX::PROTOCOLS::GSMStartGame& game) {
  ZEB_LOG(loglevel::kInfo) << "rtc: start webrtc server";
  {
    std::lock_guard<std::mutex> guard(start_game_lock_);
    start_game_ = game;
  }
  auto first = contexts_.FirstContext();
  if (!first || !rtc_engine_) return false;
  // The callbacks hold a plain pointer to the handler, which must therefore live as long as the
  // engine can raise events.
  RtcEventHandlers handlers;
  handlers.connected = [this] { OnRtcConnected(); };
  handlers.disconnected = [this] { OnRtcDisconnected(); };
  handlers.data_channel = [this] { OnRtcDataChannel(); };
  handlers.set_bitrate = [this](std::int32_t kbps) { OnRtcSetBitrate(kbps); };
  // The encoder change reaches the context and the engine from the work
  // thread, never from inside an engine event.
  handlers.select_encoder = [this](std::int32_t codec) {
    PostPendingWork({[this, codec] { OnRtcSelectEncoder(codec); }, "OnRtcSelectEncoder"},
                    "select encoder " + std::to_string(codec));
  };
  handlers.require_idr = [this] { OnRtcRequireIdr(); };
  handlers.data_channel_open = [this] { OnRtcDataChannelOpen(); };
  handlers.data_channel_close = [this] { OnRtcDataChannelClose(); };
  handlers.data_channel_message = [this](const std::uint8_t* data, std::uint32_t size, bool binary) {
    OnRtcDataChannelMessage(data, size, binary);
  };
  handlers.state_text = [this](const std::string& text) { rtc_state_message(text); };
  handlers.error = [this](std::int32_t code, const std::string& text) { OnRtcError(code, text); };
  handlers.decoder_type = [this](std::int32_t type) { OnRtcDecoderType(type); };
  const std::int64_t cid = first->Account();
  const bool ok = rtc_engine_->Init(cid, game, handlers);
  if (ok) {
    // Both start steps need a successful Init and use the same account id.
    rtc_engine_->StartA(cid);
    rtc_engine_->StartB(cid);
  }
  return ok;
}

// The output is paused before the peer goes away. With no engine the pause is all that happens.
void ClientBusinessHandler::StopWebrtcServer() {
  ZEB_LOG(loglevel::kInfo) << "rtc: stop webrtc server";
  PauseIoOutput(0);
  StopEnginePeer();
  ZEB_LOG(loglevel::kInfo) << "rtc: stop webrtc server successful";
}

void ClientBusinessHandler::StopEnginePeer() {
  if (!rtc_engine_) return;
  // The stop steps go to the peer the engine is set up for.
  const std::int64_t cid = rtc_engine_->ConnectedCid();
  rtc_engine_->StopA(cid);
  rtc_engine_->StopB(cid);
  rtc_engine_->Release();
}

}  // namespace Zephorama::GAMESERVER
