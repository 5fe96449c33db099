// The indexer link's view of the core (IIndexerOwner, through IndexerLink):
// the indexer's orders turned into session work, the play token, the
// heartbeat and the game-state reports that go back on the indexer link.
#include "ClientBusinessHandler/SessionTables.h"
#include "GSM_GS.pb.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"
#include "src/StartOrderConversion.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

constexpr std::int32_t kReasonNoInput = 2;
constexpr std::int32_t kNoInputErrorCode = 116030;
constexpr std::uint32_t kMsPerSecond = 1000;

// The manager's start-game message, as the session path receives it.
transLayerId ManagerStartGameId() {
  transLayerId id;
  id.linkSide = nux::ENUM_LINKSIDE_GSM_GS;
  id.major = nux::ENUM_MSG_GSM_GS_MA_SYSTEM_CONTROL;
  id.minor = nux::ENUM_MSG_GSM_GS_MA_SYSTEM_CONTROL_MI_START_GAME_V2;
  return id;
}

// How much of each text a line that repeats an order shows.
constexpr std::size_t kRepeatedTextLimit = 64;

}  // namespace

bool GameServer::OnIndexerStartAppStream(const q9::StartAppStream& order) {
  {
    std::lock_guard<std::mutex> guard(orders_lock_);
    *start_order_ = order;
  }
  const nux::GSMStartGame start = BuildGSMStartGame(order, settings_.container_id);
  // The indexer's link logged the order's texts already (cut to a bound);
  // here they show only their beginning.
  ZEB_LOG(loglevel::kInfo) << "[StartGame] new start game -> old start game :"
                           << LogSafeText(start, kRepeatedTextLimit);
  std::string frame;
  ProtoPacker::Instance().Pack(ManagerStartGameId(), &start, frame);
  if (client_business_handler_) client_business_handler_->CreateClientContext(frame);
  return true;
}

bool GameServer::OnIndexerStopAppStream(const q9::StopAppStream& order) {
  {
    std::lock_guard<std::mutex> guard(orders_lock_);
    *stop_order_ = order;
  }
  if (client_business_handler_) client_business_handler_->StopGame(order);
  return true;
}

std::optional<std::string> GameServer::OnIndexerUpdateStream(const q9::UpdateStream& order) {
  if (!client_business_handler_) return std::nullopt;
  return client_business_handler_->UpdateStream(order);
}

void GameServer::OnIndexerWebrtcMessage(const std::string& frame) {
  if (client_business_handler_) client_business_handler_->OnIndexerRtcMessage(frame);
}

q9::StartAppStream GameServer::StoredStartOrder() const {
  std::lock_guard<std::mutex> guard(orders_lock_);
  return *start_order_;
}

q9::StopAppStream GameServer::StoredStopOrder() const {
  std::lock_guard<std::mutex> guard(orders_lock_);
  return *stop_order_;
}

std::string GameServer::RenewPlayToken() { return play_token_.Renew(); }

std::string GameServer::GetPlayToken() { return play_token_.Get(); }

std::string GameServer::RefreshPlayToken(bool rearm) {
  CancelEvent(kEventRenewPlayToken);
  std::string token = RenewPlayToken();
  if (rearm) PostOwnEvent(kEventRenewPlayToken, settings_.token_expire_time * kMsPerSecond);
  return token;
}

// Sent and re-armed in states 0 to 3 only: once quitting, the chain stops.
void GameServer::SendHeartbeat() {
  if (!indexer_endpoint_) return;
  q9::HeartBeat_ZEB2IDX heartbeat;
  heartbeat.set_container_id(settings_.container_id);
  heartbeat.set_start_ts(static_cast<std::int64_t>(settings_.start_time));
  const std::int32_t state = state_.load();
  if (state >= kStateNew && state <= kStateGameStarted) indexer_endpoint_->DoHeartbeat(heartbeat, true);
}

bool GameServer::ReportSessionQuit(std::int32_t reason) {
  q9::Event_ZEB2IDX event;
  if (reason == kReasonNoInput) {
    event.set_msg("Exit without action for a long time");
    event.set_error_code(kNoInputErrorCode);
    event.set_container_id(settings_.container_id);
    event.set_quit_reason(q9::NO_INPUT_TIMEOUT);
    ZEB_LOG(loglevel::kInfo) << "[StopGame] Report: long time no input";
  } else {
    ZEB_LOG(loglevel::kInfo) << "zeb->indexer, reporting id = " << reason << " ,not support!";
  }
  ForwardIndexerEvent(&event);
  return true;
}

void GameServer::ForwardIndexerEvent(q9::Event_ZEB2IDX* message) {
  if (message == nullptr) return;
  message->set_container_id(settings_.container_id);
  if (indexer_endpoint_) indexer_endpoint_->DoReportGameState(*message);
}

bool GameServer::SendToIndexer(const std::string& frame) {
  return indexer_endpoint_ && indexer_endpoint_->SendMessage(frame);
}

// ---- the indexer link's view of the server ----

void GameServer::IndexerLink::PostEvent(const DelayedEvent& event) {
  GameServerEvent own = event;
  own.param1 = reinterpret_cast<std::intptr_t>(&server_);
  server_.PostEvent(own);
}

void GameServer::IndexerLink::CancelEvent(std::int32_t event_id) { server_.CancelEvent(event_id); }

bool GameServer::IndexerLink::IsGameStarted() const { return server_.IsGameStarted(); }

void GameServer::IndexerLink::OnIndexerStartAppStream(const q9::StartAppStream& message) {
  server_.OnIndexerStartAppStream(message);
}

void GameServer::IndexerLink::OnIndexerStopAppStream(const q9::StopAppStream& message) {
  server_.OnIndexerStopAppStream(message);
}

void GameServer::IndexerLink::OnIndexerUpdateStream(const q9::UpdateStream& message, q9::UpdateStream_R& reply) {
  // A refused update is answered as a start order with refused encoder
  // settings, with the reason after the text, so the indexer knows which
  // value of its update the stream could not take.
  const std::optional<std::string> refusal = server_.OnIndexerUpdateStream(message);
  if (!refusal) return;
  reply.set_error_code(kStartEncoderParameterError);
  reply.set_error_msg(std::string(kStartEncoderParameterText) + ": " + *refusal);
}

void GameServer::IndexerLink::OnIndexerWebrtcMessage(const std::string& frame) {
  server_.OnIndexerWebrtcMessage(frame);
}

std::string GameServer::IndexerLink::RenewPlayToken() { return server_.RenewPlayToken(); }

std::int64_t GameServer::IndexerLink::ContainerId() const { return server_.settings_.container_id; }

}  // namespace Zephorama::GAMESERVER
