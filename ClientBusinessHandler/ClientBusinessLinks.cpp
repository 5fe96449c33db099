// The session handler's local websocket link, the keep-alive announce, the
// indexer's stream update and the game media towards the players.
#include <cstdlib>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "common/LogLevel.h"
#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "net/PlayTokenMatch.h"
#include "net/http_client_curl.h"
#include "net/websocket_server.h"
#include "ClientBusinessHandler/SessionTables.h"
#include "ClientBusinessHandler/StartOrderCheck.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// A player link that sends faster than its frames are read is closed as
// breaking the link's rules.
constexpr std::uint16_t kReadOverrunCloseCode = 1008;
constexpr const char* kReadOverrunCloseReason = "read queue overrun";
// A link whose session id no player has (any longer) is closed as breaking
// the link's rules too.
constexpr std::uint16_t kNoPlayerCloseCode = 1008;
constexpr const char* kNoPlayerCloseReason = "no player of this session";
constexpr const char* kKeepAliveTag = "[ClientBusinessHandler::UDSKeepAliveThread] ";

struct KeepAliveRequest {
  std::int32_t timeout_ms = 0;
  std::string url;
  std::string url_for_log;  // the login token left out
};

void Announce(const KeepAliveRequest& request) {
  const http_client_curl client = http_client_curl::Verifying(request.timeout_ms, request.timeout_ms);
  ZEB_LOG(loglevel::kWarning) << kKeepAliveTag << "Request is " << request.url_for_log;
  std::string response;
  if (client.get(request.url, response) != 0) {
    ZEB_LOG(loglevel::kWarning) << kKeepAliveTag << "Announce failed.";
    return;
  }
  ZEB_LOG(loglevel::kWarning) << kKeepAliveTag << "Response is " << response;
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value body;
    std::string errors;
    if (!reader->parse(response.data(), response.data() + response.size(), &body, &errors)) {
      ZEB_LOG(loglevel::kError) << kKeepAliveTag << "Parse result as json failed. response:" << response;
      return;
    }
    if (!body.isObject() || !body.isMember("ret")) {
      ZEB_LOG(loglevel::kError) << kKeepAliveTag << "Parse result as json failed. no ret. response:" << response;
      return;
    }
    const int result = std::atoi(body["ret"].asString().c_str());
    if (result < 0) ZEB_LOG(loglevel::kWarning) << "UDSKeepAlive failed, result:" << result;
  } catch (const std::exception& error) {
    ZEB_LOG(loglevel::kWarning) << "UDSKeepAlive failed, can not parse result. exception: " << error.what();
  }
}

// The tail of a paced line that stands for more than one event.
std::string HeldBack(std::uint64_t count) {
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

}  // namespace

bool ClientBusinessHandler::StartWebsocketServer(const NUX::PROTOCOLS::GSMStartGame& game) {
  // Without a port in the order nobody could learn where the server listens:
  // the players come through the indexer's signalling alone. A port outside
  // 1 to 65535 never gets here (CheckStartOrder).
  if (!HasPlayerPort(game)) {
    ZEB_LOG(loglevel::kWarning) << "websocket server: the start order names no port, no websocket server";
    return true;
  }
  // The start order takes the port before the game starts; the streaming
  // start after it finds the server listening.
  if (ws_started_) return true;
  const std::int32_t port = game.rtc_spec().signal_ws_port();
  ZEB_LOG(loglevel::kInfo) << "websocket server: start websocket server,port = " << port;
  ws_server_callbacks callbacks;
  callbacks.on_message = [this](std::int64_t sid, const std::string& payload) { OnWsMessage(sid, payload); };
  callbacks.on_open = [this](std::int64_t sid) { OnWsOpen(sid); };
  callbacks.on_close = [this](std::int64_t sid, const std::string& text) { OnWsClose(sid, text); };
  callbacks.on_validate = [this](std::int64_t sid, const std::string& token) { return OnWsValidate(sid, token); };
  // A refused connection was counted in the refusal line; its close says nothing more.
  callbacks.on_refused_close = [](std::int64_t) {};
  auto& server = websocket_server::instance();
  server.set_callbacks(static_cast<std::uint16_t>(port), std::move(callbacks));
  const std::string address = ClientNetSettings().ws_listen_address;
  server.set_listen_address(address);
  if (!address.empty()) ZEB_LOG(loglevel::kInfo) << "websocket server: listening on " << address << " only";
  ws_started_ = server.start();
  if (!ws_started_) {
    ZEB_LOG(loglevel::kError) << "websocket server: cannot listen on port " << port
                              << (address.empty() ? std::string() : " of " + address) << ": "
                              << server.start_failure();
  }
  return ws_started_;
}

// From the stop order on, no new player link is taken; the open ones still
// hear of the stop before the server closes them.
void ClientBusinessHandler::StopTakingWebsocketLinks() {
  if (!ws_started_) return;
  websocket_server::instance().stop_accepting();
  ZEB_LOG(loglevel::kInfo) << "websocket server: no new link is taken";
}

void ClientBusinessHandler::StopWebsocketServer() {
  websocket_server::instance().stop();
  ws_started_ = false;
  ZEB_LOG(loglevel::kInfo) << "websocket server: stop websocket server";
}

bool ClientBusinessHandler::SendToWebsocket(std::int64_t session_id, const std::string& frame) {
  std::shared_ptr<IClientTransport> transport;
  {
    std::lock_guard<std::mutex> guard(transport_lock_);
    transport = transports_[static_cast<std::size_t>(TransportMode::kWebsocket)];
  }
  if (transport) return transport->Send(frame);
  return websocket_server::instance().send(session_id, frame, true);
}

bool ClientBusinessHandler::SendToPlayer(const ClientContext& player, const PlayerLink& asking_link,
                                         const std::string& frame) {
  // A player's links all carry its own session id: a reply to a frame of
  // its data channel goes where the player's other frames go.
  const std::int64_t link = asking_link.value_or(player.SessionId());
  const std::optional<TransportMode> transport = ws_links_.TransportOf(link);
  if (asking_link && !transport) {
    if (const auto count = reply_dropped_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "websocket server: session " << link
                                  << " closed before its reply, which is dropped" << HeldBack(*count);
    }
    return false;
  }
  if (transport == TransportMode::kWebsocket) return SendToWebsocket(link, frame);
  return SendOverDataChannelOf(&player, frame);
}

void ClientBusinessHandler::OnWsOpen(std::int64_t session_id) {
  if (const auto count = ws_open_pace_.Admit()) {
    ZEB_LOG(loglevel::kInfo) << "websocket server: open( " << session_id << ")" << HeldBack(*count);
  }
  ws_links_.Opened(session_id);
}

// Another connection of the session, or another player, keeps its own
// transport: nothing else changes.
void ClientBusinessHandler::OnWsClose(std::int64_t session_id, const std::string& text) {
  if (const auto count = ws_close_pace_.Admit()) {
    ZEB_LOG(loglevel::kInfo) << "websocket server: close(" << session_id << "), " << text << HeldBack(*count);
  }
  ws_links_.Closed(session_id);
}

// A frame drives only the player of its own session id. A link whose
// player has gone is closed at its next frame.
void ClientBusinessHandler::OnWsMessage(std::int64_t session_id, const std::string& payload) {
  auto context = ContextOfSession(session_id);
  if (!context) {
    if (const auto count = ws_player_gone_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "websocket server: session " << session_id
                                  << " has no player here, its link is closed" << HeldBack(*count);
    }
    websocket_server::instance().close(session_id, kNoPlayerCloseCode, kNoPlayerCloseReason);
    return;
  }
  if (context->PushFromLink(session_id, payload.data(), payload.size()) == ReadQueueResult::kOverrun) {
    // The context has logged the overrun with its figures.
    websocket_server::instance().close(session_id, kReadOverrunCloseCode, kReadOverrunCloseReason);
  }
}

bool ClientBusinessHandler::OnWsValidate(std::int64_t session_id, const std::string& play_token) {
  const std::string expected = owner_.GetPlayToken();
  bool accepted = !expected.empty();  // with no current play token nobody can prove a right to the stream
  if (accepted && DebugInfoSettings::instance().play_token() != 0) {
    if (const auto count = ws_check_pace_.Admit()) {
      ZEB_LOG(loglevel::kInfo) << "verify token: " << (*count > 1 ? std::to_string(*count) + " checks" : "");
    }
    accepted = PlayTokenMatches(expected, play_token);
  }
  if (!accepted) {
    // Refusals can come by the thousand: one line a second tells how many.
    if (const auto count = ws_refusal_pace_.Admit()) {
      ZEB_LOG(loglevel::kError) << "Token verification failed"
                                  << (*count > 1 ? ", " + std::to_string(*count) + " connections refused" : "");
    }
    return false;
  }
  // A session id that no player of this agent has would only pile links up.
  if (!ContextOfSession(session_id)) {
    if (const auto count = ws_no_player_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "websocket server: session " << session_id
                                  << " has no player here, connection refused" << HeldBack(*count);
    }
    return false;
  }
  if (const auto count = ws_accept_pace_.Admit()) {
    ZEB_LOG(loglevel::kInfo) << "Token verification successful!" << HeldBack(*count);
  }
  return true;
}

namespace {

KeepAliveRequest BuildKeepAlive(const UdsKeepAliveCfg& uds, const NUX::PROTOCOLS::ClientOnline& online,
                                std::int32_t save_id, std::int64_t container_id) {
  const http_client_curl escaper = http_client_curl::Verifying(0, 0);
  auto escaped = [&escaper](const std::string& text) {
    std::string out;
    escaper.escape(text, out);
    return out;
  };
  const std::string head = uds.keep_alive_link.url + "deviceid=" + escaped(online.device_uuid()) + "&logintoken=";
  const std::string tail = "&gameid=" + std::to_string(online.game_id()) + "&saveid=" + std::to_string(save_id) +
                           "&gsid=" + std::to_string(container_id);
  KeepAliveRequest request;
  request.timeout_ms = static_cast<std::int32_t>(uds.keep_alive_link.second);
  request.url = head + escaped(online.login_token()) + tail;
  request.url_for_log = head + tail;
  return request;
}

}  // namespace

void ClientBusinessHandler::UDSKeepAliveThread() {
  NUX::PROTOCOLS::ClientOnline online;
  {
    std::lock_guard<std::mutex> guard(online_lock_);
    online = online_info_;
  }
  Announce(BuildKeepAlive(uds_, online, save_id_, container_id_));
}

void ClientBusinessHandler::StartUDSKeepAlive() {
  if (uds_.keep_alive_link.url.empty()) return;
  NUX::PROTOCOLS::ClientOnline online;
  {
    std::lock_guard<std::mutex> guard(online_lock_);
    online = online_info_;
  }
  // The announce holds its own copies; its thread is joined when the handler
  // stops, before the logging and HTTP layers it uses can go.
  RunTask([request = BuildKeepAlive(uds_, online, save_id_, container_id_)](const StopToken&) { Announce(request); });
}

std::optional<std::string> ClientBusinessHandler::UpdateStream(const Q9::PROTOCOLS::UpdateStream& order) {
  // An update with a value outside the stream's bounds changes nothing.
  const PictureCeiling ceiling = StreamPictureCeiling();
  for (const auto& spec : order.encode_spec()) {
    if (const std::optional<StartOrderFault> fault = CheckStreamUpdate(spec, ceiling)) {
      return RefuseUpdate(DescribeFault(*fault));
    }
  }
  const std::int32_t selected = selected_encoder_;
  std::vector<const Q9::PROTOCOLS::EncodeSpec*> applied;
  for (const auto& spec : order.encode_spec()) {
    if (selected != 0 && EncodedFormat(spec.enc_format()) == EncodedFormat(selected)) applied.push_back(&spec);
  }
  auto first = contexts_.FirstContext();
  if (applied.empty() || !first) return std::nullopt;  // no running stream of that format
  // Merged with the running stream, the update is checked whole before it
  // is answered; a refused one reaches neither the encoder nor the engine.
  std::vector<Q9::PROTOCOLS::ModifyVideoEnc> changes;
  for (const auto* spec : applied) changes.push_back(StreamUpdateChange(*spec));
  const StreamUpdateOutcome outcome = first->ApplyStreamUpdate(changes);
  if (outcome.fault) {
    return RefuseUpdate("merged with the running stream, " + DescribeFault(*outcome.fault));
  }
  bool names_engine_rate = false;
  for (const auto* spec : applied) {
    ZEB_LOG(loglevel::kInfo) << "UpdateStream: " << LogSafeText(*spec);
    names_engine_rate = names_engine_rate || spec->has_reso_bitrate_default() || spec->has_reso_bitrate_max();
  }
  if (names_engine_rate) OrderEngineRate(outcome.running);
  return std::nullopt;
}

std::string ClientBusinessHandler::RefuseUpdate(const std::string& reason) {
  if (const auto count = update_refusal_pace_.Admit()) {
    ZEB_LOG(loglevel::kWarning) << "UpdateStream refused, the stream is unchanged: " << reason << HeldBack(*count);
  }
  return reason;
}

// The engine's bit rate changes for the peer it is set up for, to the rates
// the encoder now runs at.
void ClientBusinessHandler::OrderEngineRate(const NUX::PROTOCOLS::MediaSettings& running) {
  if (!rtc_engine_) return;
  NUX::PROTOCOLS::GSMStartStreaming request;
  auto* media = request.mutable_media_settings();
  media->set_video_bit_rate(running.video_bit_rate());
  media->set_video_max_bit_rate(running.video_max_bit_rate());
  media->set_video_min_bit_rate(running.video_min_bit_rate());
  rtc_engine_->SetBitrate(rtc_engine_->ConnectedCid(), request);
}

void ClientBusinessHandler::SetPictureCeiling(const PictureCeiling& ceiling) {
  std::lock_guard<std::mutex> guard(ceiling_lock_);
  picture_ceiling_ = ceiling;
}

PictureCeiling ClientBusinessHandler::StreamPictureCeiling() {
  std::lock_guard<std::mutex> guard(ceiling_lock_);
  return picture_ceiling_;
}

// Without a player the media is dropped before the dumps as well.
void ClientBusinessHandler::SendGameAudio(std::int32_t, const NUX::PROTOCOLS::GameAudioData& audio) {
  if (stopping_) return;
  auto first = contexts_.FirstContext();
  if (!first) return;
  // A refused packet is gone either way; the engine wrapper logs the
  // refusal, paced, and the dump below still keeps what the game played.
  if (rtc_engine_) static_cast<void>(rtc_engine_->SendAudio(first->Account(), audio));
  stream_save_->SaveAudio(audio);
}

void ClientBusinessHandler::SendGameVideo(std::int32_t codec, const NUX::PROTOCOLS::EncodedVideoStream& frame) {
  if (stopping_) return;
  auto first = contexts_.FirstContext();
  if (!first) return;
  // A refused frame is gone either way; the engine wrapper logs the
  // refusal, paced, and the player's key-frame request mends the picture.
  if (rtc_engine_) static_cast<void>(rtc_engine_->SendVideo(first->Account(), codec, frame));
  stream_save_->SaveVideo(frame);
}

}  // namespace Zephorama::GAMESERVER
