// The indexer link's object, threads, queues and reconnection; the frames it
// carries are handled in IndexerExchangeFrames.cpp.
#include "net/IndexerExchangeEndpoint.h"

#include <time.h>

#include "common/LogMessage.h"
#include "net/IndexerConnectUrl.h"
#include "common/LogLevel.h"
#include "net/http_client_curl.h"

namespace Zephorama::GAMESERVER {

namespace {

// Milliseconds, given for both of the HTTP client's leading arguments; token fetches run on the
// calling thread, so a slow service holds up initialisation or a reconnect.
constexpr std::int32_t kTokenServiceTimeoutMs = 5000;

}  // namespace

std::uint64_t MonotonicMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

IndexerExchangeEndpoint::IndexerExchangeEndpoint(IIndexerOwner& owner, IndexerEndpointOptions options)
    : owner_(owner), options_(std::move(options)), client_(options_.ca_file) {}

IndexerExchangeEndpoint::~IndexerExchangeEndpoint() { Stop(); }

bool IndexerExchangeEndpoint::InitializeIndexerEndpoint(const IndexerParams& settings) {
  // The callbacks capture this, so the link has to be closed before the members go, which is why
  // the destructor calls Stop. Setting them before the URL checks is harmless to a refused setup,
  // as Start will not connect until initialised_ is true.
  client_.set_message_callback({[this](const std::string& payload) { OnMessage(payload); },
                                [this] { OnOpen(); },
                                [this](const std::string& text) { OnClose(text); },
                                [this](const std::string& text) { OnFail(text); },
                                [this] { OnPongTimeout(); }});
  client_.set_keepalive(options_.ping_interval, options_.pong_wait);
  settings_ = settings;
  // Compares the prefix without regard to case, so ws and wss both pass; the HTTP check below
  // likewise lets http and https through.
  if (!StartsWithIgnoringCase(settings_.indexer_url, "WS")) {
    ZEB_LOG(loglevel::kError) << "indexer url is invalid";
    return false;
  }
  if (!StartsWithIgnoringCase(settings_.refresh_url, "HTTP")) {
    ZEB_LOG(loglevel::kError) << "refresh url is invalid";
    return false;
  }
  initialised_ = true;
  connected_ = false;
  ZEB_LOG(loglevel::kInfo) << "Indexer: used x-linkToken verify";
  const auto peer_check = settings_.refresh_url.find("https") != std::string::npos
                              ? http_client_curl::PeerCheck::kVerify
                              : http_client_curl::PeerCheck::kLibraryDefaults;
  // Built before the token object, which keeps a reference to this client, and declared before it
  // in the class, so that it is also destroyed after it.
  http_ = std::make_unique<http_client_curl>(kTokenServiceTimeoutMs, kTokenServiceTimeoutMs,
                                             http_client_curl::Trace::kQuiet, peer_check, options_.ca_file);
  link_token_ = std::make_unique<IndexerLinkToken>(settings_, owner_.ContainerId(), *http_,
                                                   options_.signing_moments);
  // An empty token does not fail initialisation: the URL is built without one, and a later
  // Reconnect fetches a new token anyway.
  connect_url_ = FreshConnectUrl();
  send_queue_.SetCapacity(kSendQueueCapacity);
  ZEB_LOG(loglevel::kInfo) << "Indexer: InitializeIndexerEndpoint OK...";
  return true;
}

// Fetches a token and escapes it before it becomes part of the URL. An empty token skips the
// escape and still gives a URL, so callers see no separate failure.
std::string IndexerExchangeEndpoint::FreshConnectUrl() {
  const std::string token = link_token_->RefreshLinkToken();
  if (token.empty()) return IndexerConnectUrl(settings_.indexer_url, token);
  std::string escaped;
  http_->escape(token, escaped);
  return IndexerConnectUrl(settings_.indexer_url, escaped);
}

// Clears the stop flag so that a stopped endpoint can start again. The link is opened before the
// threads, so a refused connect leaves neither worker running; frames that OnOpen queues in
// between wait for the send thread.
bool IndexerExchangeEndpoint::Start() {
  stop_ = false;
  gave_up_ = false;
  ZEB_LOG(loglevel::kInfo) << "Indexer: Start service,Connect " << LoggableConnectUrl(connect_url_);
  if (!initialised_ || !client_.connect(connect_url_)) {
    ZEB_LOG(loglevel::kError) << "Indexer: Connection error";
    return false;
  }
  recv_thread_.Start([this](const StopToken& token) { RecvThread(token); });
  send_thread_.Start([this](const StopToken& token) { SendThread(token); });
  return true;
}

bool IndexerExchangeEndpoint::Stop() {
  // Makes a second Stop a no-op, as when the destructor follows an explicit call. A failed Start
  // leaves stop_ false, so Stop then still goes on to close the client.
  if (!recv_thread_.Started() && !send_thread_.Started() && stop_) return true;
  ZEB_LOG(loglevel::kWarning) << "Indexer: Stop service, all while release !!!";
  {
    // The flag changes under the mutex of the reconnect wait. Without it, the change and the
    // notify could fall between the waiter's check and its sleep, and the link's thread would
    // sleep out the full wait, 180 seconds by default.
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stop_ = true;
  }
  wait_wake_.notify_all();
  // Closed even while the link is down, so that a pending attempt and the
  // link's thread end as well.
  client_.close();
  // RecvThread may be blocked in Wait, which looks at neither stop_ nor the token; this extra
  // post, with no payload behind it, lets it reach its loop condition.
  received_signal_.Post();
  recv_thread_.Stop();
  send_thread_.Stop();
  return true;
}

// Resets flags and leaves socket and threads alone. Start refuses afterwards until
// InitializeIndexerEndpoint has succeeded again.
void IndexerExchangeEndpoint::Release() {
  initialised_ = false;
  connected_ = false;
}

// connected_ is set first because DoHeartbeat and the send thread both test it: a heartbeat that
// found it false would end the chain just begun, and a kept event taken too early would be dropped
// again. Resetting the count makes the attempt limit apply to each outage separately.
void IndexerExchangeEndpoint::OnOpen() {
  connected_ = true;
  ZEB_LOG(loglevel::kInfo) << "Indexer: connection indexer successful,start response heartbeat";
  reconnect_count_ = 0;
  DelayedEvent heartbeat;
  heartbeat.id = kEventIndexerHeartbeat;
  heartbeat.delay_ms = 0;
  owner_.PostEvent(heartbeat);
  QueueKeptGameState();
}

// Logs and does nothing else; reconnecting is driven by OnClose and OnFail.
void IndexerExchangeEndpoint::OnPongTimeout() {
  ZEB_LOG(loglevel::kError) << "Indexer: no pong from the indexer within " << options_.pong_wait.count()
                          << " ms, the link is taken as gone";
}

// One slot holds the newest event, so a later report replaces an unsent earlier one. When
// SendMessage refuses, the frame stays in the slot for QueueKeptGameState to queue at the next
// open.
bool IndexerExchangeEndpoint::KeepGameState(const std::string& frame) {
  // Queued under the lock, so that the send thread notes its taking after.
  std::lock_guard<std::mutex> lock(kept_lock_);
  kept_game_state_ = frame;
  kept_in_queue_ = SendMessage(frame);
  return kept_in_queue_;
}

// Called for each frame the send thread takes, heartbeats and replies included, so the bytes are
// compared to find the kept one. An older event still in the queue does not match a newer kept one
// and cannot clear it.
void IndexerExchangeEndpoint::NoteSendTaken(const std::string& frame, bool sent) {
  std::lock_guard<std::mutex> lock(kept_lock_);
  if (!kept_game_state_ || *kept_game_state_ != frame) return;
  // Cleared even when sending failed: the frame has left the queue, and a flag left true would
  // stop QueueKeptGameState from queuing it again.
  kept_in_queue_ = false;
  if (sent) kept_game_state_.reset();
}

void IndexerExchangeEndpoint::QueueKeptGameState() {
  std::lock_guard<std::mutex> lock(kept_lock_);
  // A kept frame may still sit in the queue from before the link dropped; pushing it again would
  // send the event twice.
  if (!kept_game_state_ || kept_in_queue_) return;
  kept_in_queue_ = send_queue_.TryPush(*kept_game_state_);
  if (kept_in_queue_) ZEB_LOG(loglevel::kInfo) << "Indexer: sending the game-state event kept while the link was down";
}

void IndexerExchangeEndpoint::OnClose(const std::string& text) {
  ZEB_LOG(loglevel::kInfo) << "Indexer: connection indexer close: " << text;
  connected_ = false;
  // OnOpen posts a new heartbeat at once, so an old one still pending then would run a second
  // chain beside it.
  owner_.CancelEvent(kEventIndexerHeartbeat);
  ReconnectAfterWaits();
}

void IndexerExchangeEndpoint::OnFail(const std::string& text) {
  ZEB_LOG(loglevel::kError) << "Indexer: websocket failed!!: " << text;
  connected_ = false;
  // The queued heartbeat stays: it finds the link down and ends the chain.
  ReconnectAfterWaits();
}

// Blocks the callback that called it for the length of the waits. A started attempt ends the loop
// because its outcome arrives later through OnOpen, OnClose or OnFail.
void IndexerExchangeEndpoint::ReconnectAfterWaits() {
  // A refused attempt counts and is followed by the next one after a wait.
  while (!WaitBeforeReconnect()) {
    if (Reconnect() != ReconnectResult::kRefused) return;
  }
}

bool IndexerExchangeEndpoint::WaitBeforeReconnect() {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // The predicate is tested before sleeping and after each wake, so a stop already set returns
  // true at once and a spurious wake does not shorten the wait.
  return wait_wake_.wait_for(lock, options_.reconnect_wait, [this] { return stop_.load(); });
}

IndexerExchangeEndpoint::ReconnectResult IndexerExchangeEndpoint::Reconnect() {
  if (stop_) return ReconnectResult::kGaveUp;  // a wait that ended as Stop began
  ZEB_LOG(loglevel::kInfo) << "Indexer: websocket Reconnection";
  // Counted before the test: with a limit of 3, attempts 1 to 3 go ahead and the fourth ends the
  // process if no game runs. During a game the count keeps rising, so the first attempt after the
  // game has ended may be the one that exits.
  const std::int32_t attempts = ++reconnect_count_;
  if (attempts > kMaxAttemptsWithoutGame && !owner_.IsGameStarted()) {
    ZEB_LOG(loglevel::kInfo) << "Indexer: Long time disconnection,Proactively exiting zeb;";
    gave_up_ = true;
    options_.exit_process(0);
    return ReconnectResult::kGaveUp;  // only when the exit action returns (tests)
  }
  // Each attempt fetches a new token. If that fails the attempt is still made with an empty one,
  // and it counts towards the limit like the others.
  const std::string token = link_token_->RefreshLinkToken();
  if (token.empty()) ZEB_LOG(loglevel::kError) << "Indexer: get linkToken error!";
  std::string escaped;
  if (!token.empty()) http_->escape(token, escaped);
  connect_url_ = IndexerConnectUrl(settings_.indexer_url, escaped);
  ZEB_LOG(loglevel::kInfo) << "Indexer: reconnection url = " << LoggableConnectUrl(connect_url_);
  return client_.reconnect(connect_url_) ? ReconnectResult::kStarted : ReconnectResult::kRefused;
}

// Hands the payload over and returns, so the owner's handling runs on the receive thread and does
// not hold up the link's callbacks.
void IndexerExchangeEndpoint::OnMessage(const std::string& payload) {
  ZEB_LOG(loglevel::kInfo) << "Indexer: Recv msg";
  PushReceived(payload);
}

void IndexerExchangeEndpoint::PushReceived(std::string payload) {
  {
    std::lock_guard<std::mutex> lock(received_mutex_);
    received_.push_back(std::move(payload));
  }
  // Posted after the push, so the woken thread finds the payload, and outside the lock, so it does
  // not wake just to wait for the mutex.
  received_signal_.Post();
}

std::optional<std::string> IndexerExchangeEndpoint::PopReceived() {
  std::lock_guard<std::mutex> lock(received_mutex_);
  if (received_.empty()) return std::nullopt;
  std::string payload = std::move(received_.front());
  received_.pop_front();
  return payload;
}

// Two quick payloads post twice, but the first wake may drain both; the second then finds the
// queue empty and goes back to waiting. The stop flag is tested between payloads, so a stop does
// not wait for the backlog to be dispatched.
void IndexerExchangeEndpoint::RecvThread(const StopToken& token) {
  while (!stop_ && !token.StopRequested()) {
    received_signal_.Wait();
    // Each post matches one payload; drain in case posts were merged by Stop.
    while (!stop_) {
      std::optional<std::string> payload = PopReceived();
      if (!payload) break;
      // An empty payload is skipped here and does not end the drain; that takes nullopt, which
      // means the queue is empty.
      if (!payload->empty()) DispatchMessage(*payload);
    }
  }
  ZEB_LOG(loglevel::kInfo) << "Indexer: pkt recv thread exit";
}

// Polls the queue once a round, so a frame pushed to an idle link can wait about 16 ms and a full
// queue of 80 needs at least 80 x 16 = 1280 ms to empty.
void IndexerExchangeEndpoint::SendThread(const StopToken& token) {
  while (!stop_ && !token.StopRequested()) {
    std::optional<std::string> frame = send_queue_.TryPop();
    // A frame taken while the link is down is dropped (a kept game-state
    // event is queued again once the link is back).
    if (frame) {
      bool sent = false;
      if (connected_) {
        std::string error;
        sent = client_.send(*frame, true, error);
        if (!sent) ZEB_LOG(loglevel::kWarning) << "Indexer: send msg to idx error," << error;
      }
      // Reported whether or not the frame went out, as NoteSendTaken has to learn of a failed send
      // too.
      NoteSendTaken(*frame, sent);
    }
    const bool stop = options_.send_round_wait ? options_.send_round_wait(token) : token.WaitFor(kSendRound);
    if (stop) break;
  }
  ZEB_LOG(loglevel::kInfo) << "Indexer: pkt send thread exit";
}

}  // namespace Zephorama::GAMESERVER
