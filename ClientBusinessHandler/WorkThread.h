#pragma once
// The session handler's single work thread: named items run one at a time,
// and every 5 seconds (between drains) the per-client state round runs.
// Receiving threads never act on a request themselves; they post.
//
// Two lanes feed the thread. The agent's own items (the indexer's and the
// manager's orders, the engine's events, the session's own steps) are never
// refused and run before any player's, so a player's flood cannot hold back
// a stop or a kick. The players' items wait in posting order in a bounded
// lane: one link holds at most kLinkWorkBound of them and all links together
// kWorkBound; the excess is refused with a paced line. Once the session is
// stopping no player's item starts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ClientBusinessHandler/PendingWork.h"
#include "common/Clock.h"
#include "common/LogPace.h"
#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

// The player link a frame or a work item came from: a websocket session id,
// or none for the RTC data channel.
using PlayerLink = std::optional<std::int64_t>;
// The link as log lines name it.
std::string DescribeLink(const PlayerLink& link);

// How a player's item waits for its turn.
enum class Waiting {
  kInTurn,      // behind the link's earlier items
  kLatestOnly,  // in place of the link's waiting item of the same name and kind
};

// What became of a player's item.
enum class PlayerPost { kQueued, kReplaced, kRefused };

class WorkThread {
 public:
  static constexpr std::chrono::milliseconds kRoundInterval{5000};
  static constexpr std::chrono::milliseconds kIdleSleep{16};
  // How a parked thread sleeps between looks at its stop request (Stop
  // wakes it at once).
  static constexpr std::chrono::milliseconds kParkedWait{60000};
  // Players' items waiting from one link, and from all links together: far
  // above what a player asks for while one item runs, far below a flood.
  static constexpr std::size_t kLinkWorkBound = 32;
  static constexpr std::size_t kWorkBound = 128;

  // `round` runs every kRoundInterval by `clock`. Once `stopping` answers
  // true (looked at between drains) the thread runs nothing more, as after
  // Stop, and waits for Stop to join it.
  WorkThread(const Clock& clock, std::function<void()> round, std::function<bool()> stopping = {});
  ~WorkThread();
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

  // An item of the agent's own: logs its name and `log_text`, then appends
  // it; never refuses, also not after the thread has ended.
  void Post(PendingWork work, const std::string& log_text);
  // An item a player's frame on `link` asked for, bounded as above.
  PlayerPost PostFromLink(const PlayerLink& link, PendingWork work, const std::string& log_text,
                          Waiting waiting = Waiting::kInTurn);
  void Start();
  // The agent's items of the current drain still run; later posts never run.
  void Stop();

  // Items waiting in both lanes.
  std::size_t QueuedCount();

 private:
  struct PlayerItem {
    PendingWork work;
    PlayerLink link;
    Waiting waiting;
  };
  // What became of a player's item: for a refusal the waiting items, for a
  // replacement the item it replaced, let go of outside the lock (it may
  // hold the last reference to a context).
  struct Admission {
    PlayerPost outcome;
    std::size_t of_link = 0;
    std::size_t in_all = 0;
    std::optional<PendingWork> replaced;
  };

  void Run(const StopToken& token);
  void Drain(const StopToken& token);
  // The next item to run; none when both lanes are empty, or only players'
  // items wait and they may not run.
  std::optional<PendingWork> PopNext(bool players_may_run);
  // Takes the link's waiting item of `item`'s kind out; none when none waits.
  std::optional<PendingWork> TakeWaitingOfKind(const PlayerItem& item);
  Admission Admit(PlayerItem item);

  const Clock& clock_;
  std::function<void()> round_;
  std::function<bool()> stopping_;
  std::mutex lock_;
  std::deque<PendingWork> agent_items_;           // guarded by lock_
  std::deque<PlayerItem> player_items_;           // guarded by lock_
  std::map<PlayerLink, std::size_t> waiting_of_;  // guarded by lock_; player_items_ by link
  LogPace refusal_pace_;
  LogPace replacement_pace_;
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
