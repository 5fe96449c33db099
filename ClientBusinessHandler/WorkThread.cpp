/*
 * Runs posted work one item at a time on a single thread, with a periodic round between batches.
 * Two queues share one lock: the agent's, which has no bound here, and the players', bounded per
 * link and in all, with waiting_of_ counting each link's items. Run repeats the round when due, a
 * drain and a short sleep; PopNext hands out agent items first. Work runs outside the lock, so it
 * may post more work. Once stopping, a drain already under way still finishes the agent's items
 * but leaves the players'.
 */
#include "ClientBusinessHandler/WorkThread.h"

#include <algorithm>
#include <utility>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

// The tail of a paced line that stands for more than one event.
std::string HeldBack(std::uint64_t count) {
  // The count includes the event being logged: 1 adds nothing, 4 gives " (3 more since the last
  // line)".
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

void LogPosted(const std::string& name, const std::string& log_text) {
  ZEB_LOG(loglevel::kInfo) << "[ClientBusinessHandler::PostPendingWork] func:" << name << ", logStr:" << log_text;
}

}  // namespace

std::string DescribeLink(const PlayerLink& link) {
  return link ? "websocket session " + std::to_string(*link) : std::string("the data channel");
}

WorkThread::WorkThread(const Clock& clock, std::function<void()> round, std::function<bool()> stopping)
    : clock_(clock), round_(std::move(round)), stopping_(std::move(stopping)) {}

// Ends the thread before the queues and callbacks it uses are destroyed.
WorkThread::~WorkThread() { Stop(); }

void WorkThread::Post(PendingWork work, const std::string& log_text) {
  // Logged before queuing, so this line precedes the worker's own lines about the item; in
  // PostFromLink it may come after them.
  LogPosted(work.name, log_text);
  std::lock_guard<std::mutex> guard(lock_);
  agent_items_.push_back(std::move(work));
}

PlayerPost WorkThread::PostFromLink(const PlayerLink& link, PendingWork work, const std::string& log_text,
                                    Waiting waiting) {
  // Copied now, because the work is moved away on the next line and the log lines still need its
  // name.
  const std::string name = work.name;
  // The result also carries any replaced work, which is thus destroyed here, after the lock was
  // released, and not inside Admit.
  Admission admission = Admit({std::move(work), link, waiting});
  switch (admission.outcome) {
    case PlayerPost::kQueued:
      LogPosted(name, log_text);
      break;
    case PlayerPost::kReplaced:
      if (const auto count = replacement_pace_.Admit()) {
        ZEB_LOG(loglevel::kInfo) << "[WorkThread] the waiting " << name << " of " << DescribeLink(link)
                                 << " is replaced by a newer one" << HeldBack(*count);
      }
      break;
    case PlayerPost::kRefused:
      if (const auto count = refusal_pace_.Admit()) {
        ZEB_LOG(loglevel::kError) << "[WorkThread] work queue full, " << name << " of " << DescribeLink(link)
                                  << " refused: " << admission.of_link << " items of that link and "
                                  << admission.in_all << " in all waiting; bounds " << kLinkWorkBound << " a link, "
                                  << kWorkBound << " in all" << HeldBack(*count);
      }
      break;
  }
  return admission.outcome;
}

WorkThread::Admission WorkThread::Admit(PlayerItem item) {
  std::lock_guard<std::mutex> guard(lock_);
  // A newer request of the same kind from the same link takes the waiting
  // one's place at the back: the link's count stays as it was.
  if (item.waiting == Waiting::kLatestOnly) {
    if (std::optional<PendingWork> replaced = TakeWaitingOfKind(item)) {
      player_items_.push_back(std::move(item));
      return {PlayerPost::kReplaced, 0, 0, std::move(replaced)};
    }
  }
  // The lookup creates a zero entry for a link not seen before, which is why the refusal below has
  // to remove it again.
  const std::size_t of_link = waiting_of_[item.link];
  const std::size_t in_all = player_items_.size();
  if (of_link >= kLinkWorkBound || in_all >= kWorkBound) {
    if (of_link == 0) waiting_of_.erase(item.link);  // no entry without items
    return {PlayerPost::kRefused, of_link, in_all, std::nullopt};
  }
  waiting_of_[item.link] = of_link + 1;
  player_items_.push_back(std::move(item));
  return {PlayerPost::kQueued, 0, 0, std::nullopt};
}

// The caller must hold the lock. Link and work name must match, and the older item must be
// kLatestOnly too. waiting_of_ is not lowered here, so the caller must queue another item of the
// same link or the count stays too high.
std::optional<PendingWork> WorkThread::TakeWaitingOfKind(const PlayerItem& item) {
  const auto older = std::find_if(player_items_.begin(), player_items_.end(), [&](const PlayerItem& waiting) {
    return waiting.link == item.link && waiting.waiting == Waiting::kLatestOnly && waiting.work.name == item.work.name;
  });
  if (older == player_items_.end()) return std::nullopt;
  PendingWork taken = std::move(older->work);
  player_items_.erase(older);
  return taken;
}

void WorkThread::Start() {
  worker_.Start([this](const StopToken& token) { Run(token); });
}

void WorkThread::Stop() { worker_.Stop(); }

// The item being run has already left its queue and is not counted.
std::size_t WorkThread::QueuedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return agent_items_.size() + player_items_.size();
}

void WorkThread::Run(const StopToken& token) {
  // Counting from now delays the first round until a full interval has passed.
  auto last_round = clock_.now();
  while (!token.StopRequested() && !(stopping_ && stopping_())) {
    const auto now = clock_.now();
    if (now - last_round > kRoundInterval) {
      if (round_) round_();
      // Uses the time taken before the round, so the round's own duration counts toward the next
      // interval. Missed rounds are not made up.
      last_round = now;
    }
    Drain(token);
    token.WaitFor(kIdleSleep);
  }
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::WorkThread] quiting.";
  // Ended by the stopping flag, the thread runs nothing more but stays until
  // Stop joins it: the agent ends its process after a stop order without
  // destroying the handler, and a thread that had returned by itself would be
  // left finished and unjoined.
  while (!token.StopRequested()) token.WaitFor(kParkedWait);
}

// The agent's items first, then the players' while the session goes on.
void WorkThread::Drain(const StopToken& token) {
  for (;;) {
    // Both stop conditions are asked again for each item, so a stop in the middle of a batch holds
    // back the remaining player items.
    std::optional<PendingWork> work = PopNext(!token.StopRequested() && !(stopping_ && stopping_()));
    if (!work) return;
    ZEB_LOG(loglevel::kInfo) << "[WorkThread] invoking func:" << work->name;
    if (work->func) work->func();
    ZEB_LOG(loglevel::kInfo) << "[WorkThread] invoke func:" << work->name << " fin.";
  }
}

// Player items wait as long as any agent item is queued. An empty result means nothing may run
// now, not that both queues are empty.
std::optional<PendingWork> WorkThread::PopNext(bool players_may_run) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!agent_items_.empty()) {
    PendingWork work = std::move(agent_items_.front());
    agent_items_.pop_front();
    return work;
  }
  if (!players_may_run || player_items_.empty()) return std::nullopt;
  PlayerItem& front = player_items_.front();
  const auto count = waiting_of_.find(front.link);
  // Undoes the count made in Admit and drops the entry at zero, so the map holds only links with
  // waiting items. The front item is popped last because its link and work are still read here.
  if (count != waiting_of_.end() && --count->second == 0) waiting_of_.erase(count);
  PendingWork work = std::move(front.work);
  player_items_.pop_front();
  return work;
}

}  // namespace Zephorama::GAMESERVER
