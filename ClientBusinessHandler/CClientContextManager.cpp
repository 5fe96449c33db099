/*
 * Seats players and undoes their seats. SettleOnlineCC is the way in: an account already in
 * contexts_ goes through TakeOverFrom, a new one through SeatNewAccount, which picks a position
 * and may bind an input slot. ResetClientContext is the way out and clears the same tables. The
 * tables hold account ids and the contexts hold the matching indexes, so a seat change has to keep
 * both sides in step. Seats change under lock_, while kicks, resets and calls to the owner wait
 * until it is released. Start must come first, as settling is refused while stopped_ is true.
 */
#include "ClientBusinessHandler/CClientContextManager.h"

#include <utility>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
constexpr std::int32_t kRoleObserver = NUX::PROTOCOLS::OBSERVER;
constexpr std::int32_t kRoleHost = NUX::PROTOCOLS::HOST;
constexpr std::int32_t kRoleGuest = NUX::PROTOCOLS::GUEST;
}  // namespace

CClientContextManager::CClientContextManager(ClientBusinessHandler& owner) : owner_(owner) {}

// A second call on a running manager returns false and leaves limits and tables alone. Passing
// false for host_mode does not clear a mode already on.
bool CClientContextManager::Start(bool host_mode, std::uint32_t max_players, std::uint32_t max_spectators) {
  Guard guard(lock_);
  if (!stopped_) return false;
  stopped_ = false;
  if (host_mode) host_mode_ = true;
  max_players_ = max_players;
  max_spectators_ = max_spectators;
  input_slots_.fill(0);
  position_slots_.fill(0);
  return true;
}

void CClientContextManager::StopAll() {
  // The map is swapped out, so a reset that a stopping context reports finds no entry, and
  // ResetClientContext returns before it tells the owner. The shared pointers held here keep the
  // contexts alive until their threads are joined.
  std::map<std::int64_t, std::shared_ptr<ClientContext>> stopping;
  {
    Guard guard(lock_);
    stopping.swap(contexts_);
  }
  // Outside the lock: a stopping context reports its reset back to us.
  for (auto& entry : stopping) {
    if (entry.second) entry.second->Stop(true);
  }
  // A context's thread may hold it a little longer and still call the
  // handler: the threads end here, while the handler is whole.
  for (auto& entry : stopping) {
    if (entry.second) entry.second->JoinThreads();
  }
}

// Called with lock_ held. A different device kicks the old connection; the same device resets it
// if it had dropped or gone offline, or kicks it if both carry the same login token. Otherwise
// kKeepOld leaves the map entry and the old seat as they are. Profile, state, client info and game
// mode are copied before the choice is made.
CClientContextManager::Takeover CClientContextManager::TakeOverFrom(const std::shared_ptr<ClientContext>& context,
                                                                    const std::shared_ptr<ClientContext>& old,
                                                                    NUX::PROTOCOLS::Kick& kick) {
  const std::int64_t account = context->Account();
  context->SetProfile(old->Profile());
  context->SetState(old->State());
  context->SetClientInfo(old->ClientInfo());
  // Copies: each record is read and written under its own context's lock.
  const NUX::PROTOCOLS::ClientOnline old_online = old->Online();
  context->EditOnline([&old_online](NUX::PROTOCOLS::ClientOnline& online) {
    online.set_game_mode(old_online.game_mode());
  });
  const NUX::PROTOCOLS::ClientOnline online = context->Online();
  Takeover takeover = Takeover::kKeepOld;
  if (online.device_uuid() != old_online.device_uuid()) {
    ZEB_LOG(loglevel::kInfo) << "[CClientContextManager::SettleOnlineCC]Found same account id diffent device, account:"
                               << account;
    ZEB_LOG(loglevel::kWarning) << "[CClientContextManager::SettleOnlineCC]Hot switch device.";
    context->SetVideoChannel(old->VideoChannel());
    kick.set_kick_reason(NUX::PROTOCOLS::Kick::SAME_ACCOUNT_ONLINE);
    takeover = Takeover::kKickOld;
  } else if (old->State() == kStateAbnormalDisconnect || old->State() == kStateOffline) {
    ZEB_LOG(loglevel::kInfo) << "[CClientContextManager::SettleOnlineCC]Found reconnect user context, account:"
                               << account;
    if (online.login_token().empty()) {
      context->EditOnline([&old_online](NUX::PROTOCOLS::ClientOnline& fresh) {
        fresh.set_login_token(old_online.login_token());
      });
    }
    old->SetState(kStateKicked);
    old->SetSettled(false);
    takeover = Takeover::kResetOld;
  } else if (online.login_token() == old_online.login_token()) {
    ZEB_LOG(loglevel::kWarning) << "[CClientContextManager::SettleOnlineCC]Found same account and same device,maybe "
                                     "pre socket is disconnect and not noticed, account:"
                                  << account;
    context->SetTimes(old->Times());
    context->SetVideoChannel(old->VideoChannel());
    kick.set_kick_reason(NUX::PROTOCOLS::Kick::SAME_ACCOUNT_ONLINE);
    takeover = Takeover::kKickOld;
  }
  // The position, input slot and role move to the new context only when it
  // replaces the old one; the old one then holds no seat, so that its later
  // close cannot free the seats of its successor.
  if (takeover != Takeover::kKeepOld) {
    context->SetPosition(old->Position());
    context->SetInputIndexOnly(old->InputIndex());
    context->SetRole(old->GetRole());
    context->SetPrimary(old->IsPrimary());
    context->SetSeated(true);
    old->SetPosition(-1);
    old->SetInputIndexOnly(-1);
    old->SetSeated(false);
    // The position and input tables need no change here: they hold the account, which is the same
    // for both contexts. Only the map has to point to the new one.
    contexts_[account] = context;
  }
  return takeover;
}

// Called with lock_ held. Host mode has one common limit: with 1 player and 3 spectators allowed,
// a fifth context is refused whatever it asks for. Otherwise each kind of request is checked
// against its own count, and a request of neither kind is bounded only by the position table.
bool CClientContextManager::HasSeatLeft(const ClientContext& context) const {
  if (host_mode_) return contexts_.size() < static_cast<std::size_t>(max_players_) + max_spectators_;
  if (context.IsPlayerRequest()) return player_count_ < max_players_;
  if (context.IsObserverRequest()) return spectator_count_ < max_spectators_;
  return true;
}

// Called with lock_ held. In host mode the account becomes host if it is the primary or no primary
// is set; with primary 7, account 9 becomes a guest.
bool CClientContextManager::SeatNewAccount(const std::shared_ptr<ClientContext>& context) {
  const std::int64_t account = context->Account();
  if (!HasSeatLeft(*context)) return false;
  if (host_mode_) {
    const bool host = primary_account_ == 0 || primary_account_ == account;
    context->SetRole(host ? kRoleHost : kRoleGuest);
  } else {
    context->SetRole(kRoleObserver);
  }
  for (std::int32_t position = 0; position < kPositionSlots; ++position) {
    // The lowest free position wins. Only a value above 0 marks a slot as taken, so a position can
    // be held only by a positive account id.
    if (position_slots_[position] > 0) continue;
    position_slots_[position] = account;
    context->SetPosition(position);
    context->SetSeated(true);
    // Entered in the map before the bind below, because BindInputAccount looks the account up
    // there and fails without it.
    contexts_[account] = context;
    if (primary_account_ != 0 && primary_account_ == account) {
      context->SetPrimary(true);
      return BindInputAccount(account, 0);
    }
    return true;
  }
  return false;  // every position is taken: refused like a full session
}

bool CClientContextManager::SettleOnlineCC(const std::shared_ptr<ClientContext>& context,
                                           NUX::PROTOCOLS::ClientOnline_R& reply) {
  if (stopped_ || !context) return false;
  if (context->IsSettled()) {
    ZEB_LOG(loglevel::kInfo) << "Duplicate online (stream-selected)";
    reply.set_error_code(NUX::PROTOCOLS::ClientOnline_R::ONLINE_INFO);
    return true;
  }
  const std::int64_t account = context->Account();
  bool accepted = true;
  Takeover takeover = Takeover::kNone;
  std::shared_ptr<ClientContext> old;
  NUX::PROTOCOLS::Kick kick;
  std::size_t count = 0;
  {
    Guard guard(lock_);
    auto found = contexts_.find(account);
    if (found != contexts_.end() && found->second) {
      old = found->second;
      takeover = TakeOverFrom(context, old, kick);
    } else {
      accepted = SeatNewAccount(context);
    }
    count = contexts_.size();
  }
  if (accepted) {
    context->SetSettled(true);
    // Stays true from here on, so ShouldCheckQuit can tell a session that has emptied from one
    // nobody has joined yet.
    ever_seated_ = true;
    ZEB_LOG(loglevel::kInfo) << "[CClientContextManager::SettleOnlineCC] host mode: " << (host_mode_ ? 1 : 0)
                               << ", account: " << account << ", account pos: " << context->Position()
                               << ", input idx: " << context->InputIndex() << ", role: " << context->GetRole();
  } else {
    ZEB_LOG(loglevel::kWarning) << "Cannot settle client context, player=" << account
                                  << ", device=" << context->Online().device_uuid() << ", ipAddr=" << context->IpAddr()
                                  << ", client context num=" << count;
  }
  // The old context is dealt with after lock_ is released. The kick is posted to the work thread,
  // and its lambda holds old by shared pointer, because the map no longer does; the reset runs
  // here on the caller's thread.
  if (takeover == Takeover::kKickOld) {
    old->SetSettled(false);
    owner_.PostPendingWork({[old, kick] { old->Kick(kick, false); }, "ClientContext::DoKick"},
                           "[CClientContextManager::SettleOnlineCC] player:" + std::to_string(old->Account()));
  } else if (takeover == Takeover::kResetOld) {
    old->ResetCC(ContextRef::kKeep, SeatInput::kReset);
  }
  return accepted;
}

std::shared_ptr<ClientContext> CClientContextManager::Find(std::int64_t account) {
  Guard guard(lock_);
  auto found = contexts_.find(account);
  return found == contexts_.end() ? nullptr : found->second;
}

std::shared_ptr<ClientContext> CClientContextManager::GetPrimaryContext() { return Find(primary_account_); }

std::shared_ptr<ClientContext> CClientContextManager::FindByDeviceUuid(const std::string& device) {
  if (stopped_) return nullptr;
  Guard guard(lock_);
  std::shared_ptr<ClientContext> last;
  for (auto& entry : contexts_) {
    if (entry.second && entry.second->Online().device_uuid() == device) last = entry.second;
  }
  return last;
}

std::shared_ptr<ClientContext> CClientContextManager::FindByPosition(std::int32_t position) {
  if (position < 0 || position >= kPositionSlots || stopped_) return nullptr;
  Guard guard(lock_);
  const std::int64_t account = position_slots_[position];
  if (account <= 0) return nullptr;
  std::shared_ptr<ClientContext> last;
  for (auto& entry : contexts_) {
    if (entry.second && entry.second->Account() == account) last = entry.second;
  }
  return last;
}

std::shared_ptr<ClientContext> CClientContextManager::NewClientContext() { return ClientContext::Create(owner_); }

// The first non-zero account stays: later calls return false, even for the same account. The
// account may be set before its player comes online, in which case SeatNewAccount gives the role.
bool CClientContextManager::SetPrimaryAccount(std::int64_t account) {
  Guard guard(lock_);
  if (primary_account_ != 0) return false;
  primary_account_ = account;
  auto context = Find(account);
  if (context && host_mode_) context->SetRole(kRoleHost);
  return primary_account_ != 0;
}

bool CClientContextManager::BindInputAccount(std::int64_t account, std::int32_t input_index) {
  Guard guard(lock_);
  // The cast turns a negative index into a huge one, so -1 becomes 4294967295 and fails the first
  // test. The second protects the 4-entry table: with 8 players allowed, index 5 passes the first
  // and fails here.
  if (static_cast<std::uint32_t>(input_index) >= max_players_ || input_index >= kInputSlots) {
    ZEB_LOG(loglevel::kInfo) << "[CClientContextManager::BindInputAccount] bind input failed. input idx:"
                               << input_index << "max player:" << max_players_;
    return false;
  }
  auto context = Find(account);
  if (!context) return false;
  // The slot's holder is evicted before the account's own old slot is cleared. If account 7 moves
  // from slot 1 to slot 2 held by 9, account 9 is unbound, slot 1 becomes 0 and slot 2 becomes 7.
  ReleaseInputIndex(input_index);
  FreeInputSlotOf(account);  // one account, one input slot
  input_slots_[input_index] = account;
  context->BindInput(input_index);
  RecountSlots();
  return true;
}

void CClientContextManager::FreeInputSlotOf(std::int64_t account) {
  for (auto& slot : input_slots_) {
    if (slot == account) slot = 0;
  }
}

// Returns the index the account held, or -1 if it has no context or no input. The index comes from
// the context, so the table is left alone when the context is gone; ReleaseInputIndex covers that
// case.
std::int32_t CClientContextManager::UnbindInputAccount(std::int64_t account) {
  Guard guard(lock_);
  std::int32_t index = -1;
  auto context = Find(account);
  if (context) {
    index = context->InputIndex();
    context->ReleaseInput();
    if (!host_mode_) context->SetRole(kRoleObserver);
  }
  if (account > 0 && index >= 0 && index < kInputSlots) input_slots_[index] = 0;
  RecountSlots();
  return index;
}

void CClientContextManager::ReleaseInputIndex(std::int32_t input_index) {
  Guard guard(lock_);
  const bool in_table = input_index >= 0 && input_index < kInputSlots;
  const std::int64_t account = in_table ? input_slots_[input_index] : 0;
  if (account > 0) {
    UnbindInputAccount(account);
    if (input_slots_[input_index] == account) input_slots_[input_index] = 0;  // its context was gone
  } else if (in_table) {
    input_slots_[input_index] = 0;
  }
  RecountSlots();
}

// Counts are rebuilt from the tables rather than adjusted. In host mode every filled input slot is
// a player. Otherwise the position decides: with 2 players and 3 spectators allowed, filled
// positions 0, 2 and 3 give 1 player and 2 spectators, and positions from 5 up are not counted.
void CClientContextManager::RecountSlots() {
  Guard guard(lock_);
  if (host_mode_) {
    std::uint32_t used = 0;
    for (auto account : input_slots_) used += account > 0 ? 1 : 0;
    player_count_ = used;
    spectator_count_ = 0;
    return;
  }
  std::uint32_t players = 0;
  std::uint32_t spectators = 0;
  const std::uint32_t end = max_players_ + max_spectators_;
  for (std::uint32_t i = 0; i < end && i < static_cast<std::uint32_t>(kPositionSlots); ++i) {
    if (position_slots_[i] <= 0) continue;
    (i < max_players_ ? players : spectators) += 1;
  }
  player_count_ = players;
  spectator_count_ = spectators;
}

// The flag is only logged. An account without a context ends here quietly, so a repeated reset
// does not reach the owner again.
void CClientContextManager::ResetClientContext(std::int64_t account, bool flag) {
  ZEB_LOG(loglevel::kInfo) << "[CClientContextManager::ResetClientContext] accountID:" << account
                             << ", isDecCCRef: " << (flag ? 1 : 0) << " m_stop: " << (stopped_ ? 1 : 0);
  if (stopped_) return;
  {
    Guard guard(lock_);
    auto context = Find(account);
    if (!context) return;
    const std::int32_t position = context->Position();
    if (position >= 0 && position < kPositionSlots) position_slots_[position] = 0;
    context->SetPosition(-1);
    // Has to come before the erase: UnbindInputAccount finds the context through the map.
    if (context->InputIndex() != -1) UnbindInputAccount(account);
    context->SetSeated(false);
    contexts_.erase(account);
  }
  owner_.OnClientContextReset(account);
}

bool CClientContextManager::IsEmpty() {
  Guard guard(lock_);
  return contexts_.empty();
}

bool CClientContextManager::ShouldCheckQuit() {
  Guard guard(lock_);
  // In host mode the session ends with its host, whoever else still watches.
  return ever_seated_ && (contexts_.empty() || (host_mode_ && position_slots_[0] <= 0));
}

// First means the lowest account id, not the earliest arrival: if 12 joins before 5, this returns
// 5.
std::shared_ptr<ClientContext> CClientContextManager::FirstContext() {
  Guard guard(lock_);
  return contexts_.empty() ? nullptr : contexts_.begin()->second;
}

std::size_t CClientContextManager::Count() {
  Guard guard(lock_);
  return contexts_.size();
}

std::vector<std::shared_ptr<ClientContext>> CClientContextManager::Snapshot() {
  Guard guard(lock_);
  std::vector<std::shared_ptr<ClientContext>> all;
  for (auto& entry : contexts_) {
    if (entry.second) all.push_back(entry.second);
  }
  return all;
}

std::int64_t CClientContextManager::InputSlot(std::int32_t index) {
  Guard guard(lock_);
  return index >= 0 && index < kInputSlots ? input_slots_[index] : 0;
}

std::int64_t CClientContextManager::PositionSlot(std::int32_t index) {
  Guard guard(lock_);
  return index >= 0 && index < kPositionSlots ? position_slots_[index] : 0;
}

}  // namespace Zephorama::GAMESERVER
