#pragma once
// The agent's one websocket link to the indexer: it connects with a link
// token, keeps heartbeats flowing, reconnects after a wait, checks and
// dispatches the indexer's frames to the owner on a receive thread, and sends
// queued frames (at most one per 16 ms) on a send thread. When the link
// stays down through more than three reconnect attempts while no game runs,
// the agent ends itself with exit code 0.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ProcessEnd.h"
#include "common/Semaphore.h"
#include "common/StoppableWorker.h"
#include "main/GSInitSettings.h"
#include "net/BoundedSlotQueue.h"
#include "net/IIndexerOwner.h"
#include "net/IndexerLinkToken.h"
#include "net/websocket_client.h"

namespace Q9::PROTOCOLS {
class Event_ZEB2IDX;
class HeartBeat_ZEB2IDX;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

class http_client_curl;
struct ReceivedFrame;

// Milliseconds on a clock that never goes back (the heartbeat stamps).
std::uint64_t MonotonicMilliseconds();

struct IndexerEndpointOptions {
  // The wait between a lost link and the next attempt.
  std::chrono::milliseconds reconnect_wait{180000};
  // Ends the process; the default writes out the logs first.
  std::function<void(int exit_code)> exit_process = TerminateAfterLogFlush;
  // Trust for the indexer's and the token service's certificates; empty:
  // the system's default store.
  std::string ca_file;
  IndexerLinkToken::MomentSource signing_moments = CurrentSigningMoment;
  std::function<std::uint64_t()> ticks = MonotonicMilliseconds;
  // A ping every interval; an indexer that leaves one unanswered for the
  // pong wait is taken as gone and the link takes the reconnect road.
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds pong_wait{10000};
  // The send thread's wait after each round (at most one frame a round);
  // true when the thread is to stop. Empty: kSendRound.
  std::function<bool(const StopToken& token)> send_round_wait;
};

class IndexerExchangeEndpoint {
 public:
  static constexpr std::size_t kSendQueueCapacity = 80;
  static constexpr std::chrono::milliseconds kSendRound{16};
  static constexpr std::int32_t kMaxAttemptsWithoutGame = 3;

  // `owner` must outlive the endpoint. No thread is started.
  explicit IndexerExchangeEndpoint(IIndexerOwner& owner, IndexerEndpointOptions options = {});
  // Stops the threads and the link.
  ~IndexerExchangeEndpoint();

  IndexerExchangeEndpoint(const IndexerExchangeEndpoint&) = delete;
  IndexerExchangeEndpoint& operator=(const IndexerExchangeEndpoint&) = delete;

  // Checks the URLs, fetches a link token and builds the connect URL.
  bool InitializeIndexerEndpoint(const IndexerParams& settings);
  // Connects and starts the receive and send threads.
  bool Start();
  // Ends the link, any reconnect wait and both threads; always true.
  bool Stop();
  // Forgets the link state.
  void Release();

  // Checks one received frame and hands it to the owner; false when refused.
  bool DispatchMessage(const std::string& payload);
  // Queues one heartbeat; with `repost` asks the owner for the next one.
  void DoHeartbeat(const Q9::PROTOCOLS::HeartBeat_ZEB2IDX& message, bool repost);
  // Queues one game-state event.
  void DoReportGameState(const Q9::PROTOCOLS::Event_ZEB2IDX& message);
  // Queues one finished frame; false when stopping, down or the queue is full.
  bool SendMessage(const std::string& frame);

  bool IsConnected() const { return connected_; }
  std::int32_t ReconnectCount() const { return reconnect_count_; }

 private:
  enum class ReconnectResult { kStarted, kRefused, kGaveUp };

  void OnOpen();
  void OnClose(const std::string& text);
  void OnFail(const std::string& text);
  void OnMessage(const std::string& payload);
  void OnPongTimeout();
  void ReconnectAfterWaits();
  // True when Stop interrupted the wait.
  bool WaitBeforeReconnect();
  ReconnectResult Reconnect();
  std::string FreshConnectUrl();

  void PushReceived(std::string payload);
  std::optional<std::string> PopReceived();
  void RecvThread(const StopToken& token);
  void SendThread(const StopToken& token);

  // The last game-state event stays kept until the send thread has sent it:
  // one reported while the link is down goes out once it is back. Queues it
  // when it can; true when it did.
  bool KeepGameState(const std::string& frame);
  void NoteSendTaken(const std::string& frame, bool sent);
  void QueueKeptGameState();

  void DispatchSession(const ReceivedFrame& frame);
  void AnswerTokenRequest(const ReceivedFrame& frame);
  void AnswerUpdateStream(const ReceivedFrame& frame);

  IIndexerOwner& owner_;
  IndexerEndpointOptions options_;
  IndexerParams settings_;
  websocket_client client_;
  std::unique_ptr<http_client_curl> http_;
  std::unique_ptr<IndexerLinkToken> link_token_;

  std::atomic<bool> initialised_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::int32_t> reconnect_count_{0};
  std::atomic<bool> gave_up_{false};
  std::string connect_url_;  // written before Start and on the link's thread only

  // Only orders the reconnect wait against the stop (stop_ is atomic).
  std::mutex wait_mutex_;
  std::condition_variable wait_wake_;  // waited on with wait_mutex_

  Semaphore received_signal_{0};
  std::mutex received_mutex_;
  std::deque<std::string> received_;  // guarded by received_mutex_
  BoundedSlotQueue send_queue_;       // locks itself
  std::mutex kept_lock_;
  std::optional<std::string> kept_game_state_;  // guarded by kept_lock_
  bool kept_in_queue_ = false;                  // guarded by kept_lock_
  std::vector<std::uint64_t> heartbeat_stamps_;  // the core's main-loop thread only

  StoppableWorker recv_thread_;
  StoppableWorker send_thread_;
};

}  // namespace Zephorama::GAMESERVER
