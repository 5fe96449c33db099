// The session handler's local websocket link, the keep-alive announce, the
// indexer's stream update and the game media towards the players.
#include <cstdlib>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/SessionLogLevel.h"
#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "net/http_client_curl.h"
#include "net/websocket_server.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr transLayerId kModifyVideoEncIds{3, 2, 2};
constexpr const char* kKeepAliveTag = "[ClientBusinessHandler::UDSKeepAliveThread] ";

struct KeepAliveRequest {
  std::int32_t timeout_ms = 0;
  std::string url;
  std::string url_for_log;  // the login token left out
};

void Announce(const KeepAliveRequest& request) {
  http_client_curl client(request.timeout_ms, request.timeout_ms, false, true, std::string());
  ZEB_LOG(sessionlog::kWarning) << kKeepAliveTag << "Request is " << request.url_for_log;
  std::string response;
  if (client.get(request.url, response) != 0) {
    ZEB_LOG(sessionlog::kWarning) << kKeepAliveTag << "Announce failed.";
    return;
  }
  ZEB_LOG(sessionlog::kWarning) << kKeepAliveTag << "Response is " << response;
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value body;
    std::string errors;
    if (!reader->parse(response.data(), response.data() + response.size(), &body, &errors)) {
      ZEB_LOG(sessionlog::kError) << kKeepAliveTag << "Parse result as json failed. response:" << response;
      return;
    }
    if (!body.isObject() || !body.isMember("ret")) {
      ZEB_LOG(sessionlog::kError) << kKeepAliveTag << "Parse result as json failed. no ret. response:" << response;
      return;
    }
    const int result = std::atoi(body["ret"].asString().c_str());
    if (result < 0) ZEB_LOG(sessionlog::kWarning) << "UDSKeepAlive failed, result:" << result;
  } catch (const std::exception& error) {
    ZEB_LOG(sessionlog::kWarning) << "UDSKeepAlive failed, can not parse result. exception: " << error.what();
  }
}

}  // namespace

void ClientBusinessHandler::StartWebsocketServer(const NUX::PROTOCOLS::GSMStartGame& game) {
  const std::int32_t port = game.has_rtc_spec() ? game.rtc_spec().signal_ws_port() : 0;
  ZEB_LOG(sessionlog::kInfo) << "websocket server: start websocket server,port = " << port;
  ws_server_callbacks callbacks;
  callbacks.on_message = [this](std::int64_t sid, const std::string& payload) { OnWsMessage(sid, payload); };
  callbacks.on_open = [this](std::int64_t sid) { OnWsOpen(sid); };
  callbacks.on_close = [this](std::int64_t sid, const std::string& text) { OnWsClose(sid, text); };
  callbacks.on_validate = [this](std::int64_t sid, const std::string& token) { return OnWsValidate(sid, token); };
  auto& server = websocket_server::instance();
  server.set_callbacks(static_cast<std::uint16_t>(port), std::move(callbacks));
  ws_started_ = true;
  server.start();
}

void ClientBusinessHandler::StopWebsocketServer() {
  websocket_server::instance().stop();
  ws_started_ = false;
  ZEB_LOG(sessionlog::kInfo) << "websocket server: stop websocket server";
}

bool ClientBusinessHandler::SendOverWebsocket(const std::string& frame) {
  std::shared_ptr<IClientTransport> transport;
  {
    std::lock_guard<std::mutex> guard(transport_lock_);
    transport = transports_[1];
  }
  if (transport) return transport->Send(frame);
  return SendToWebsocket(ws_session_id_, frame);
}

bool ClientBusinessHandler::SendToWebsocket(std::int64_t session_id, const std::string& frame) {
  return websocket_server::instance().send(session_id, frame, true);
}

void ClientBusinessHandler::OnWsOpen(std::int64_t session_id) {
  ZEB_LOG(sessionlog::kInfo) << "websocket server: open( " << session_id << ")";
  ws_session_id_ = session_id;
}

void ClientBusinessHandler::OnWsClose(std::int64_t session_id, const std::string& text) {
  ZEB_LOG(sessionlog::kInfo) << "websocket server: close(" << session_id << "), " << text;
  // Only the current session's close ends the websocket transport; a
  // replaced or refused connection of the same id closing leaves the
  // registered one alone.
  if (!ws_links_.ClosedLast(session_id)) return;
  std::int64_t current = session_id;
  if (ws_session_id_.compare_exchange_strong(current, 0)) {
    int websocket = static_cast<int>(TransportMode::kWebsocket);
    transport_mode_.compare_exchange_strong(websocket, static_cast<int>(TransportMode::kDataChannel));
  }
}

void ClientBusinessHandler::OnWsMessage(std::int64_t session_id, const std::string& payload) {
  if (auto context = ContextOfSession(session_id)) context->PushReceived(payload.data(), payload.size());
}

bool ClientBusinessHandler::OnWsValidate(std::int64_t session_id, const std::string& play_token) {
  ws_links_.Validated(session_id);
  const std::string expected = owner_.GetPlayToken();
  // With no current play token nobody can prove a right to the stream.
  if (expected.empty()) {
    ZEB_LOG(sessionlog::kError) << "Token verification failed";
    return false;
  }
  if (DebugInfoSettings::instance().play_token() != 0) {
    ZEB_LOG(sessionlog::kInfo) << "verify token: ";
    if (play_token != expected) {
      ZEB_LOG(sessionlog::kError) << "Token verification failed";
      return false;
    }
  }
  ZEB_LOG(sessionlog::kInfo) << "Token verification successful!";
  return true;
}

namespace {

KeepAliveRequest BuildKeepAlive(const UdsKeepAliveCfg& uds, const NUX::PROTOCOLS::ClientOnline& online,
                                std::int32_t save_id, std::int64_t container_id) {
  const http_client_curl escaper(0, 0, false, true, std::string());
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
  // The announce thread holds its own copies: nothing waits for it.
  std::thread(Announce, BuildKeepAlive(uds_, online, save_id_, container_id_)).detach();
}

void ClientBusinessHandler::UpdateStream(const Q9::PROTOCOLS::UpdateStream& order) {
  for (const auto& spec : order.encode_spec()) {
    if (spec.enc_format() != selected_encoder_) continue;
    ZEB_LOG(sessionlog::kInfo) << "UpdateStream: " << LogSafeText(spec);
    NUX::PROTOCOLS::GSMStartStreaming request;
    auto* media = request.mutable_media_settings();
    media->set_video_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_default()));
    media->set_video_max_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_max()));
    media->set_video_min_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_min()));
    // The engine's bit rate changes for the peer it is set up for.
    if (rtc_engine_) rtc_engine_->SetBitrate(rtc_engine_->ConnectedCid(), request);
    Q9::PROTOCOLS::ModifyVideoEnc modify;
    modify.set_image_width(static_cast<std::uint32_t>(spec.reso_width_default()));
    modify.set_image_height(static_cast<std::uint32_t>(spec.reso_height_default()));
    modify.set_video_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_default()));
    modify.set_video_max_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_max()));
    modify.set_video_min_bit_rate(static_cast<std::uint32_t>(spec.reso_bitrate_min()));
    modify.set_video_fps(static_cast<std::uint32_t>(spec.reso_fps_default()));
    std::string frame;
    ProtoPacker::Instance().Pack(kModifyVideoEncIds, &modify, frame);
    DeliverToClientContext(frame);
  }
}

void ClientBusinessHandler::SendGameAudio(std::int32_t, const NUX::PROTOCOLS::GameAudioData& audio) {
  if (stopping_) return;
  auto first = contexts_.FirstContext();
  if (first && rtc_engine_) rtc_engine_->SendAudio(first->Account(), audio);
  stream_save_->SaveAudio(audio);
}

void ClientBusinessHandler::SendGameVideo(std::int32_t codec, const NUX::PROTOCOLS::EncodedVideoStream& frame) {
  if (stopping_) return;
  auto first = contexts_.FirstContext();
  if (first && rtc_engine_) rtc_engine_->SendVideo(first->Account(), codec, frame);
  stream_save_->SaveVideo(frame);
}

}  // namespace Zephorama::GAMESERVER
