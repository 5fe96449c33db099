#pragma once
// Keeps every seated player's context and decides, when a player comes
// online, which context it gets: a fresh seat, the context of an earlier
// connection of the same account, or a refusal when the seats are full. It
// also keeps the seat tables: 88 positions, 4 input slots and the primary
// (host) account.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ClientBusinessHandler/ClientContext.h"

namespace NUX::PROTOCOLS {
class ClientOnline_R;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class ClientBusinessHandler;

class CClientContextManager {
 public:
  static constexpr std::int32_t kPositionSlots = 88;
  static constexpr std::int32_t kInputSlots = 4;

  explicit CClientContextManager(ClientBusinessHandler& owner);

  bool Start(bool host_mode, std::uint32_t max_players, std::uint32_t max_spectators);
  void StopAll();
  bool SettleOnlineCC(const std::shared_ptr<ClientContext>& context, NUX::PROTOCOLS::ClientOnline_R& reply);
  std::shared_ptr<ClientContext> Find(std::int64_t account);
  std::shared_ptr<ClientContext> GetPrimaryContext();
  std::shared_ptr<ClientContext> FindByDeviceUuid(const std::string& device);
  std::shared_ptr<ClientContext> FindByPosition(std::int32_t position);
  std::shared_ptr<ClientContext> NewClientContext();
  bool SetPrimaryAccount(std::int64_t account);
  bool BindInputAccount(std::int64_t account, std::int32_t input_index);
  std::int32_t UnbindInputAccount(std::int64_t account);
  void ReleaseInputIndex(std::int32_t input_index);
  void RecountSlots();
  void ResetClientContext(std::int64_t account, bool flag);

  // The queries of the session handler.
  bool IsEmpty();
  // True once a player has been seated and none is left, or, in host mode,
  // the host's position is empty: the session may end.
  bool ShouldCheckQuit();
  std::shared_ptr<ClientContext> FirstContext();
  std::size_t Count();
  std::vector<std::shared_ptr<ClientContext>> Snapshot();
  std::uint32_t Capacity() const { return max_players_ + max_spectators_; }
  bool IsHostMode() const { return host_mode_; }
  bool IsStopped() const { return stopped_; }
  std::uint32_t PlayerCount() const { return player_count_; }
  std::uint32_t SpectatorCount() const { return spectator_count_; }
  std::int64_t PrimaryAccount() const { return primary_account_; }
  std::int64_t InputSlot(std::int32_t index);
  std::int64_t PositionSlot(std::int32_t index);

 private:
  enum class Takeover { kNone, kKickOld, kResetOld, kKeepOld };
  Takeover TakeOverFrom(const std::shared_ptr<ClientContext>& context, const std::shared_ptr<ClientContext>& old,
                        NUX::PROTOCOLS::Kick& kick);
  bool SeatNewAccount(const std::shared_ptr<ClientContext>& context);
  bool HasSeatLeft(const ClientContext& context) const;
  void FreeInputSlotOf(std::int64_t account);

  // Recursive: the seat steps that hold it call the queries that take it.
  std::recursive_mutex lock_;
  std::map<std::int64_t, std::shared_ptr<ClientContext>> contexts_;  // guarded by lock_
  // The mode, bounds and counts are atomics: written under lock_, also read
  // without it by the queries and the log lines.
  std::atomic<bool> host_mode_{false};
  std::atomic<std::uint32_t> max_players_{0};
  std::atomic<std::uint32_t> max_spectators_{0};
  std::atomic<std::uint32_t> player_count_{0};
  std::atomic<std::uint32_t> spectator_count_{0};
  std::atomic<std::int64_t> primary_account_{0};
  std::array<std::int64_t, kInputSlots> input_slots_{};        // guarded by lock_
  std::array<std::int64_t, kPositionSlots> position_slots_{};  // guarded by lock_
  ClientBusinessHandler& owner_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> ever_seated_{false};
};

}  // namespace Zephorama::GAMESERVER
