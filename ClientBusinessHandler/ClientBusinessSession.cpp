// The session road of the handler: the start order and its seats, the
// streaming gate, the stop order, kicks, the check whether the session ends,
// and the relays of the game's business results to the players.
#include <thread>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/EncoderChangeCheck.h"
#include "common/LogLevel.h"
#include "ClientBusinessHandler/SessionTables.h"
#include "ClientBusinessHandler/StartOrderCheck.h"
#include "GS_CLIENT.pb.h"
#include "GSM_GS.pb.h"
#include "IGA_IGP.pb.h"
#include "common/LogMessage.h"
#include "main/GSInitSettings.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;
namespace q9 = Q9::PROTOCOLS;

// The limits FirstSettle puts in place. With 88 seats HasStreamingSeat still says yes at 87
// contexts and no at 88.
constexpr std::uint32_t kFirstPlayers = 1;
constexpr std::uint32_t kFirstSeats = 88;
constexpr std::uint32_t kFirstUsers = 88;
// The longest wait between the quit notice and the closing of the servers in DoStopGame.
constexpr auto kStopNoticeGrace = std::chrono::milliseconds(1000);
// Not a code of the core's: a refused order answers as "any other failure".
constexpr std::int32_t kStartOrderRefused = -1;
constexpr transLayerId kBroadcastBusinessIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                             nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_BROADCAST_DO_BUSINESS};
constexpr transLayerId kBusinessStatusChangeIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                                nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_BROADCAST_BUSINESS_STATUS_CHANGE};

}  // namespace

// The start of streaming and the setting of the user below work the same way: the context does the
// work, and a null context is ignored.
void ClientBusinessHandler::DoStartGame(const std::shared_ptr<ClientContext>& context,
                                        const nux::GSMStartGame& order) {
  if (context) context->DoStartGame(order);
}

void ClientBusinessHandler::DoReStartGame(const std::shared_ptr<ClientContext>&, const nux::GSMStartGame&) {
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::DoReStartGame] a restart of the game is not supported, ignored";
}

// Checks the order, binds the players' port, sets the limits, then starts the game. Each way out
// answers once, before this call returns, and the completion may be empty.
void ClientBusinessHandler::DoStartGame(const nux::GSMStartGame& order,
                                        const std::function<void(q9::StartAppStream_R)>& completion) {
  // Holds the completion by reference, which is sound only because the lambda is not kept beyond
  // this call.
  const auto answer = [&completion](const StartResultRow& row) {
    q9::StartAppStream_R reply;
    reply.set_error_code(row.error_code);
    reply.set_err_msg(row.text);
    if (completion) completion(reply);
  };
  // A bad order starts nothing: no game, no streaming, no servers.
  if (const std::optional<StartOrderFault> fault = CheckStartOrder(order)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] start order refused, " << DescribeFault(*fault);
    // A streaming start refuses a bad session id with the encoder code too.
    answer(fault->kind == StartOrderFault::Kind::kPlayerPort
               ? StartResultFor(false, kStartOrderRefused)
               : StartResultRow{kStartEncoderParameterError, kStartEncoderParameterText});
    return;
  }
  // The players' port is taken before anything starts: one that another
  // process holds would leave the session without its players.
  const bool took_port = HasPlayerPort(order) && !ws_started_;
  if (took_port && !StartWebsocketServer(order)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] start order refused, the players' port "
                              << order.rtc_spec().signal_ws_port() << " cannot be bound";
    answer(StartResultFor(false, kStartOrderRefused));
    return;
  }
  // The picture ceiling and the input timeout are set ahead of the start, so the game already runs
  // under them.
  SetPictureCeiling(CeilingOf(order));
  no_input_timeout_ms_ = SecondsToMs(order.no_input_timeout());
  std::int32_t code = 0;
  const bool started = owner_.StartGameWithRequest(order, code);
  if (!started && took_port) StopWebsocketServer();
  answer(StartResultFor(started, code));
}

// The limits are split: the contexts get players and users, while the seats stay here for
// HasStreamingSeat.
bool ClientBusinessHandler::ConfigureSeats(std::uint32_t players, std::uint32_t seats, std::uint32_t users) {
  contexts_.Start(true, players, users);
  streaming_seats_ = seats;
  return true;
}

// The exchange lets one call through, even if several arrive together; the others return without
// settling their context. The seats are configured first, so that the limits exist when the first
// player is settled.
void ClientBusinessHandler::FirstSettle(const std::shared_ptr<ClientContext>& context) {
  bool done = false;
  if (!first_settle_done_.compare_exchange_strong(done, true)) return;
  ConfigureSeats(kFirstPlayers, kFirstSeats, kFirstUsers);
  nux::ClientOnline_R result;
  if (!contexts_.SettleOnlineCC(context, result)) ZEB_LOG(loglevel::kError) << "add cc to manager error!";
}

bool ClientBusinessHandler::HasStreamingSeat() { return contexts_.Count() < streaming_seats_; }

// Game id 0 means that no game runs, and this is told before a lack of seats. Force skips the seat
// count alone; the running game and the owner's own check are still required.
bool ClientBusinessHandler::CheckStartStreaming(nux::GSMStartStreaming& request, nux::GSMStartStreaming_R& reply,
                                                bool force) {
  if (GetOnlineInfo().game_id() == 0) {
    reply.set_error_code(nux::GSMStartStreaming_R::GAME_NOT_START_YET);
    reply.set_error_msg("Game has NOT been started yet");
    return false;
  }
  if (!force && !HasStreamingSeat()) {
    reply.set_error_code(nux::GSMStartStreaming_R::NO_MORE_SEAT);
    reply.set_error_msg("Beyond maximum streaming count!!!");
    return false;
  }
  return owner_.CheckStartStreaming(request, reply);
}

// Looks again whether the game runs, since it can be called on its own, but counts no seats.
bool ClientBusinessHandler::StartStreaming(nux::GSMStartStreaming& request, nux::GSMStartStreaming_R& reply,
                                           StreamingSeat& seat, std::int32_t game_mode) {
  if (GetOnlineInfo().game_id() == 0) {
    reply.set_error_code(nux::GSMStartStreaming_R::GAME_NOT_START_YET);
    reply.set_error_msg("Game is NOT been started yet");
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "ClientBusinessHandler DoStartStreaming";
  return owner_.StartStreaming(request, reply, seat, game_mode);
}

void ClientBusinessHandler::StartStreaming(const std::shared_ptr<ClientContext>& context,
                                           const nux::GSMStartStreaming& request) {
  if (context) context->StartStreaming(request);
}

void ClientBusinessHandler::DoSetUser(const std::shared_ptr<ClientContext>& context,
                                      const nux::GSMSetUserInfo& request) {
  if (context) context->DoSetUser(request);
}

// Returns a copy, so callers compare its fields without holding online_lock_.
nux::ClientOnline ClientBusinessHandler::GetOnlineInfo() {
  std::lock_guard<std::mutex> guard(online_lock_);
  return online_info_;
}

void ClientBusinessHandler::SetOnlineUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> guard(online_lock_);
  online_info_.set_user_id(user_id);
}

void ClientBusinessHandler::SetOnlineInfo(const nux::ClientOnline& online) {
  {
    std::lock_guard<std::mutex> guard(online_lock_);
    online_info_ = online;
  }
  // Done after the lock is released, so online_lock_ is not held while the contexts are called.
  contexts_.SetPrimaryAccount(online.cid());
}

// New links are refused at once on the calling thread. The rest is posted, because DoStopGame
// waits for the notice grace and, for some games, for the power-off delay.
void ClientBusinessHandler::StopGame(const q9::StopAppStream& order) {
  StopTakingWebsocketLinks();
  PostPendingWork({[this, order] { DoStopGame(order); }, "DoStopGame"}, "stop game");
}

// The order of steps matters: tell the players, give them the grace, mark the session as stopping,
// close the servers, tell the owner. After that either the host is powered off or the last player
// is closed.
void ClientBusinessHandler::DoStopGame(const q9::StopAppStream& order) {
  // The order's archive credentials are masked by the log form.
  ZEB_LOG(loglevel::kInfo) << "[StopGame] Recv quit zeb message." << LogSafeText(order);
  q9::SessionQuit quit;
  quit.set_reason_msg(order.msg());
  // Copied only when present, so the players can tell a missing reason from a default one.
  if (order.has_quit_reason()) quit.set_quit_reason(order.quit_reason());
  NotifySessionQuit(quit);
  {
    std::unique_lock<std::mutex> guard(power_off_lock_);
    // The predicate keeps a spurious wake-up from cutting the grace short. A handler stop does end
    // it early, but the steps below run all the same.
    power_off_wait_.wait_for(guard, kStopNoticeGrace, [this] { return handler_stopped_; });
  }
  // Set only after the grace: the relays that test this flag still deliver while the players read
  // the notice.
  stopping_ = true;
  StopWebsocketServer();
  StopWebrtcServer();
  owner_.OnSessionStopped();
  // This branch ends the stop by itself: it neither closes the first player nor asks the owner to
  // quit.
  if (IsSteamLibraryApp(StartGameOrder().app_type())) {
    ZEB_LOG(loglevel::kInfo) << "[StopGame] steam game,delay 5 min,shutdown system";
    std::function<void()> power_off;
    {
      std::unique_lock<std::mutex> guard(power_off_lock_);
      // A handler stop during the wait cancels the power-off.
      if (power_off_wait_.wait_for(guard, power_off_delay_, [this] { return handler_stopped_; })) return;
      // The hook is copied under the lock and called without it, so a hook that sets a new one
      // does not block on power_off_lock_.
      power_off = power_off_;
    }
    if (power_off) {
      power_off();
    } else {
      ZEB_LOG(loglevel::kWarning) << "[StopGame] no power-off is set up, the host stays on";
    }
    return;
  }
  if (auto first = contexts_.FirstContext()) {
    first->OnClose();  // its close runs the check whether the session ends
    return;
  }
  // No player is left to close: the session ends now.
  if (!owner_.DoNoUserQuit()) ZEB_LOG(loglevel::kWarning) << "[StopGame] GS decide not to quit.";
}

void ClientBusinessHandler::NotifySessionQuit(const q9::SessionQuit& quit) {
  ZEB_LOG(loglevel::kInfo) << "notify client session quit: " << LogSafeText(quit);
  for (auto& context : contexts_.Snapshot()) context->SendSessionQuit(quit);
}

// The wait in DoStopGame releases this lock, so a hook set meanwhile is the one that gets called,
// as the hook is read after the wait.
void ClientBusinessHandler::SetPowerOffHook(std::function<void()> hook, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(power_off_lock_);
  power_off_ = std::move(hook);
  power_off_delay_ = delay;
}

// The contexts are asked first, and the owner only when they agree. Both must consent before all
// remaining players are kicked.
void ClientBusinessHandler::DoCheckQuit() {
  if (!contexts_.ShouldCheckQuit()) {
    ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::DoCheckQuit] Do Not Quit";
    return;
  }
  if (!owner_.DoNoUserQuit()) {
    ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::DoCheckQuit] GS decide not to quit.";
    return;
  }
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::DoCheckQuit] DoQuit";
  nux::Kick kick;
  // In host mode the reason is that the host quit, otherwise that only spectators are left.
  kick.set_kick_reason(contexts_.IsHostMode() ? nux::Kick::HOST_QUIT : nux::Kick::ONLY_SPECTATOR_LEFT);
  DoKick(kick);
}

// The index is a position among the contexts, not an account id. An index that finds no context
// posts no kick.
void ClientBusinessHandler::DoKick(const nux::Kick& kick, std::int32_t index, bool hard) {
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::DoKick]GS requires kicking player, index:" << index
                                << ", reason:" << kick.kick_reason();
  if (auto context = contexts_.FindByPosition(index)) {
    // The shared pointer in the closure keeps the context alive until the kick has run, even if it
    // leaves the list before that.
    PostPendingWork({[context, kick, hard] { context->Kick(kick, hard); }, "ClientContext::DoKick"},
                    "[ClientBusinessHandler::DoKick] player:" + std::to_string(index) +
                        ", kick info:" + LogSafeText(kick) + ", hard:" + (hard ? "1" : "0"));
  }
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::DoKick]kick idx:" << index << " OK";
}

// Works on a snapshot and posts one piece of work per player, so a kick that changes the list does
// not disturb the loop. None of these kicks is a hard one.
void ClientBusinessHandler::DoKick(const nux::Kick& kick) {
  const auto all = contexts_.Snapshot();
  ZEB_LOG(loglevel::kWarning) << "GS requires kicking all" << ", reason:" << kick.kick_reason()
                                << ", gsm reason:" << kick.gsm_kick_reason()
                                << ", gsm reason desc:" << kick.gsm_kick_reason_desc() << ", client num:" << all.size();
  for (const auto& context : all) {
    PostPendingWork({[context, kick] { context->Kick(kick, false); }, "ClientContext::DoKick"},
                    "[ClientBusinessHandler::DoKick] player:" + std::to_string(context->Account()) +
                        ", kick info:" + LogSafeText(kick));
  }
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::DoKick]kick device:" << " OK";
}

// With players 7, 8 and 9, a business done by account 7 goes to 8 and 9 only, whereas a status
// change goes to all three.
void ClientBusinessHandler::BroadcastPlayerDoGameBusiness(const nux::BroadcastPlayerDoGameBusiness& message,
                                                          bool status_change) {
  const transLayerId& ids = status_change ? kBusinessStatusChangeIds : kBroadcastBusinessIds;
  for (const auto& context : contexts_.Snapshot()) {
    if (!status_change && context->Account() == message.account_id()) continue;
    context->QueueMessage(ids, message);
  }
}

// Searches the settled players first, then the context whose order is still pending. Id 0 finds
// nothing, so contexts that have no session yet are not mistaken for a match.
std::shared_ptr<ClientContext> ClientBusinessHandler::ContextOfSession(std::int64_t session_id) {
  if (session_id == 0) return nullptr;
  for (const auto& context : contexts_.Snapshot()) {
    if (context->SessionId() == session_id) return context;
  }
  std::lock_guard<std::mutex> guard(order_context_lock_);
  // A closed pending context counts as absent; the lock is needed for this part only, as the
  // snapshot above stands on its own.
  if (pending_order_context_ && !pending_order_context_->IsClosed() &&
      pending_order_context_->SessionId() == session_id) {
    return pending_order_context_;
  }
  return nullptr;
}

}  // namespace Zephorama::GAMESERVER
