#pragma once
// The agent's state for one peer of the player link (a player's SDK or the
// game-service manager): its read thread dispatches received frames, its
// write thread sends the queued buffers of its pool, and its session state is
// read and written by the context manager and the work items.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientBusinessHandler/AVCache.h"
#include "ClientBusinessHandler/StartOrderCheck.h"
#include "ClientBusinessHandler/StreamFileRecorder.h"
#include "ClientBusinessHandler/WorkThread.h"
#include "GS_CLIENT.pb.h"
#include "GSM_GS.pb.h"
#include "common/LogPace.h"
#include "common/Semaphore.h"
#include "common/StoppableWorker.h"
#include "protocol/transLayerId.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace Q9::PROTOCOLS {
class ModifyVideoEnc;
class SessionQuit;
class StartAppStream_R;
class StatisticReport;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class DoGameBusiness_RInner;
class GameBusinessMsg;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class ClientBusinessHandler;

// Where a received frame came from: a peer's data channel or websocket, or
// the agent's own order path (the indexer's start order turned into a
// manager frame). Manager orders are only taken from the latter.
enum class FrameOrigin { kPeer, kAgentOrder };

// What became of a frame offered to the read queue from a websocket link.
enum class ReadQueueResult {
  kQueued,
  kOverrun,  // the link has just overrun its bound: close it
  kRefused,  // empty, or the link is still over its bound
};

// How much unread input the read queue holds for one link or in all.
struct ReadQueueBound {
  std::size_t frames;
  std::size_t bytes;
};

// Connection states of a context.
enum ContextState : std::int32_t {
  kStateNew = 0,
  kStateOnline = 1,
  kStateOffline = 2,
  kStateAbnormalDisconnect = 3,
  kStateClosing = 4,
  kStateKicked = 5,
};

// Whether a context leaving its seat releases its context reference or keeps
// it; the manager logs the choice ("isDecCCRef").
enum class ContextRef { kKeep, kRelease };
// Whether leaving the seat also resets the players' input and removes the
// video channel, or leaves them because the caller has done so already.
enum class SeatInput { kReset, kKeep };

// What a context that replaces an older one of the same account takes over.
struct PlayerProfile {
  std::int32_t vip_level = 0;
  std::int32_t level = 0;
  std::int32_t svip_level = 0;
  std::string nickname;
  std::string avatar;
};

struct ClientInfoRecord {
  bool flag1 = false;
  bool flag2 = false;
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
  std::string text1;
  std::string text2;
  std::string text3;
  std::int32_t value3 = 0;
};

struct OnlineTimes {
  std::uint64_t activity_ticks[4] = {0, 0, 0, 0};
  std::int64_t last_start_time = 0;
};

// The charge counters of one online period, started afresh by each online.
// No step of this agent counts into them yet.
struct ChargeCounters {
  std::uint64_t charged_ms = 0;
  std::uint64_t last_charge_tick = 0;
  std::uint32_t charges = 0;
};

// What became of the agent's own change of a running stream.
struct StreamUpdateOutcome {
  std::optional<StartOrderFault> fault;  // the first value out of its bounds: nothing changed
  NUX::PROTOCOLS::MediaSettings running;  // the running settings after the change
};

class ClientContext : public std::enable_shared_from_this<ClientContext> {
 public:
  static constexpr int kHandled = 0;
  static constexpr int kMinorNotHandled = 69;
  static constexpr std::uint8_t kLinkSideSdk = 3;
  static constexpr std::uint8_t kLinkSideManager = 4;

  // The step a write wait posts once the urgent frame has left (its number
  // appears in the wait's log lines).
  enum class AfterWriteWait : int {
    kCloseUnlessOnline = 0,  // also ends the pending wait
    kCloseIfLeaving = 1,     // only when abnormally disconnected or closing
    kClose = 2,
  };

  // A context with its read and write threads running.
  static std::shared_ptr<ClientContext> Create(ClientBusinessHandler& owner);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Unread input of one link, and of all links together, that the read
  // queue holds at most: far above what a player sends between two passes
  // of the read thread, far below what a flood would pile up.
  static constexpr ReadQueueBound kLinkReadBound{512, std::size_t{2} << 20};
  static constexpr ReadQueueBound kReadBound{2048, std::size_t{8} << 20};

  // Queues one received frame for the read thread; the size, or 0 when
  // refused (empty, or the queue is over its bound).
  std::size_t PushReceived(const void* bytes, std::size_t size, FrameOrigin origin = FrameOrigin::kPeer);
  // Queues one frame a player sent on websocket session `link`; replies to
  // it go back on that link while it is open.
  ReadQueueResult PushFromLink(std::int64_t link, const void* bytes, std::size_t size);
  bool Dispatch(const std::string& frame, FrameOrigin origin);

  // Sending.
  void SendMessage(const transLayerId& ids, const google::protobuf::Message& message);
  void SendFramed(const std::string& frame);
  // Frames `message` into a buffer of the pool and queues it; false when the
  // context is closed or not online, or the pool is exhausted.
  bool QueueMessage(const transLayerId& ids, const google::protobuf::Message& message);
  void QueueFrame(AVCacheItem* item);
  void SendRaw(const std::string& bytes);
  // Immediate senders of the handler's relays, each with its log line.
  void SendStatisticReport(const Q9::PROTOCOLS::StatisticReport& report);
  void SendSessionQuit(const Q9::PROTOCOLS::SessionQuit& quit);

  // Session steps run on the work thread.
  bool DoOnline(bool reconnect);
  void DoClientStateCall();
  bool OnStateCall(int reason);
  void OnClose();
  void OnCloseThread(bool check_quit);
  void Close(bool flag);
  bool ResetCC(ContextRef ref, SeatInput input);
  void ResetInput();
  void DoAfterWriteWaitThread(AfterWriteWait step);
  void Kick(const NUX::PROTOCOLS::Kick& kick, bool hard);
  void Stop(bool flag);
  // Ends the context's threads (a call from one of them leaves that one to end
  // by itself): afterwards no frame of this context reaches the handler.
  void JoinThreads();

  // The start road (work thread): the start order, its result, the
  // streaming configuration and the seat.
  void DoStartGame(const NUX::PROTOCOLS::GSMStartGame& order);
  void OnStartGameResult(Q9::PROTOCOLS::StartAppStream_R reply);
  static void FillStreamingRequest(const NUX::PROTOCOLS::GSMStartGame& order,
                                   NUX::PROTOCOLS::GSMStartStreaming& request);
  void DoStreamingConfig(const NUX::PROTOCOLS::GSMStartStreaming& request,
                         const std::function<void(const NUX::PROTOCOLS::GSMStartStreaming_R&)>& completion);
  void StartStreaming(const NUX::PROTOCOLS::GSMStartStreaming& request);
  // False, with the refusal in `reply`, when the request's settings leave
  // the stream's bounds.
  bool StreamingWithinBounds(const NUX::PROTOCOLS::GSMStartStreaming& request,
                             NUX::PROTOCOLS::GSMStartStreaming_R& reply);
  // For a player whose channel runs: true when the request is done without
  // a new channel (refused by the core, or applied as an encoder change of
  // the running channel); false when it needs a channel of its own.
  bool KeepsRunningChannel(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply);
  // The indexer's stream update, on the caller's thread so that its answer
  // tells what became of it: the changes are applied to the running
  // settings one after the other, all of them or, when one leaves the
  // bounds, none. The player's channel takes the result on the work thread.
  StreamUpdateOutcome ApplyStreamUpdate(const std::vector<Q9::PROTOCOLS::ModifyVideoEnc>& changes);
  bool PrepareOnline(const NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply);
  void SelectEncoder(std::int32_t codec);
  bool DoSetUser(const NUX::PROTOCOLS::GSMSetUserInfo& request);
  void RemoveVideoChannel();
  void SendMessageToIndexer(const transLayerId& ids, const google::protobuf::Message& message);
  NUX::PROTOCOLS::GSMStartGame GameOrder();

  // Reports and business results of the player.
  void ReportOnlineDuration(std::int32_t end_code, std::int32_t session_id, std::int32_t init_error);
  void DoOutGameBusinessMsg(const NUX::PROTOCOLS::GameBusinessMsg& message);
  void DoOutGameBusinessResult(const NUX::PROTOCOLS::DoGameBusiness_RInner& inner);
  void DoGameBusinessResultThread(const NUX::PROTOCOLS::DoGameBusiness_RInner& inner);
  std::optional<bool> ReportGameBusinessResult(std::int32_t apply_pos,
                                               const NUX::PROTOCOLS::DoGameBusiness_RInner& inner);
  void SetSessionId(std::int32_t session_id) { session_id_ = session_id; }
  std::int32_t SessionId() const { return session_id_; }

  // Fields the manager reads and writes. The records are copied in and out
  // under their lock: the read, work and engine threads use them at once.
  // The copy is const so that a change meant for the record cannot be made
  // to the copy and lost: changes go through EditOnline.
  const NUX::PROTOCOLS::ClientOnline Online() const;
  // `change` runs under the records' lock: it changes the record and calls
  // nothing else.
  template <class Change>
  void EditOnline(Change&& change) {
    std::lock_guard<std::mutex> guard(records_lock_);
    change(online_);
  }
  std::int64_t Account() const;
  bool IsPlayerRequest() const;
  bool IsObserverRequest() const;
  void SetPosition(std::int32_t position) { position_ = position; }
  std::int32_t Position() const { return position_; }
  std::int32_t InputIndex() const { return input_index_; }
  void SetRole(std::int32_t role);
  std::int32_t GetRole() const { return role_; }
  void SetPrimary(bool primary) { primary_ = primary; }
  bool IsPrimary() const { return primary_; }
  void SetSettled(bool settled) { settled_ = settled; }
  bool IsSettled() const { return settled_; }
  void SetSeated(bool seated) { seated_ = seated; }
  bool IsSeated() const { return seated_; }
  void SetState(std::int32_t state) { state_ = state; }
  std::int32_t State() const { return state_; }
  bool IsClosed() const;
  void BindInput(std::int32_t input_index);
  void ReleaseInput();
  void SetInputIndexOnly(std::int32_t input_index) { input_index_ = input_index; }
  std::string IpAddr() const;
  void SetIpAddr(const std::string& ip);
  PlayerProfile Profile() const;
  void SetProfile(const PlayerProfile& profile);
  ClientInfoRecord ClientInfo() const;
  void SetClientInfo(const ClientInfoRecord& info);
  OnlineTimes Times() const;
  void SetTimes(const OnlineTimes& times);
  ChargeCounters Charges() const;
  std::uint32_t ChargeInterval() const;
  // The player's video stream channel in the core's channel book; 0 while none.
  std::uint32_t VideoChannel() const { return video_channel_; }
  void SetVideoChannel(std::uint32_t channel) { video_channel_ = channel; }
  void TouchActivity();
  std::uint64_t LastActivityTick() const { return last_activity_tick_; }
  void MarkDataChannelOpen() { first_heartbeat_pending_ = true; }
  // A copy of the streaming request the context stored.
  NUX::PROTOCOLS::GSMStartStreaming StartStreamingRequest();
  // A copy of the running stream's settings.
  NUX::PROTOCOLS::MediaSettings RunningMediaSettings();
  AVCache& Cache() { return av_cache_; }
  const StreamFileRecorder& Recorder() const { return recorder_; }

 private:
  // What the threads share with the object, so that a thread outlives the
  // object when the last owner lets go on that very thread. A closed
  // context's threads stay parked until joined: the agent may end its process
  // after a stop order with contexts still held, and a thread that had ended
  // by itself would be left finished and never joined.
  struct Wake {
    Semaphore read{0};
    Semaphore write{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> joining{false};
  };
  // The websocket session a frame came on; none for the data channel and the
  // agent's own orders.
  using Link = std::optional<std::int64_t>;
  struct ReceivedFrame {
    std::string bytes;
    FrameOrigin origin;
    Link link;
  };
  struct LinkLoad {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    bool overrun = false;  // refused until its queued frames are read
  };
  // Log lines of the read path that a flood would repeat per frame.
  enum class ReadLine : std::size_t {
    kBacklog,
    kReadBlocking,
    kOverrun,
    kEmpty,
    kShort,
    kProjectFlag,
    kLinkSide,
    kManagerOrder,
    kUnsupportedMajor,
    kUnsupportedMinor,
    kHandlerError,
    kNoSlotStatus,
    kNoSlotInput,
    kCount,
  };

  explicit ClientContext(ClientBusinessHandler& owner);
  void StartThreads();
  static void ReadLoop(std::shared_ptr<Wake> wake, std::weak_ptr<ClientContext> weak);
  static void WriteLoop(std::shared_ptr<Wake> wake, std::weak_ptr<ClientContext> weak);
  ReadQueueResult Enqueue(ReceivedFrame frame);
  struct TakenFrame {
    ReceivedFrame frame;
    bool backlog = false;  // more than two players' frames were waiting
  };
  // The agent's orders first, then the players' frames; none when none waits.
  std::optional<TakenFrame> TakeNextFrame();
  void DrainReadQueue();
  // The count of events a paced line stands for, when it may be written now.
  std::optional<std::uint64_t> Pace(ReadLine line);
  // Sends a reply on the link of the frame being dispatched, if any.
  void SendReply(const std::string& frame);
  void WriteStep();
  // Waits (bounded) until the urgent frame has left, then posts the step
  // after it; the handler's stop cuts the wait short and drops the step.
  void WriteWaitThread(AfterWriteWait step, const StopToken& token);
  std::uint64_t NowTick() const;

  // The whole body as a `Message`; none for a body that does not parse,
  // which is dropped whole with one paced line of its kind: nothing read
  // before its fault is applied.
  template <class Message>
  std::optional<Message> ParseWhole(const std::string& body);
  void LogUnparsedBody(const google::protobuf::Descriptor& kind, std::size_t size);
  // Protocol handlers: (minor, body) -> result code.
  int OnCommonMsg(std::uint16_t minor, const std::string& body);
  int OnInputMsg(std::uint16_t minor, const std::string& body);
  int OnStreamControlMsg(std::uint16_t minor, const std::string& body);
  int OnPrivateMsg(std::uint16_t minor, const std::string& body);
  int OnSdpMsg(std::uint16_t minor, const std::string& body);
  int OnImeMsg(std::uint16_t minor, const std::string& body);
  int OnGameMsg(std::uint16_t minor, const std::string& body);
  int OnGsmSystemControlMsg(std::uint16_t minor, const std::string& body);
  int CallHandler(std::uint8_t major, std::uint16_t minor, const std::string& body, bool* supported);
  void FirstOnlineSync();
  // Applies an encoder change to the player's settings and channel; false,
  // with a paced line and nothing changed, when it leaves the bounds.
  bool ModifyVideoEnc(const Q9::PROTOCOLS::ModifyVideoEnc& request);
  // Has the player's channel take the running settings. Changes applied on
  // different threads open it in turn, each with the settings of that
  // moment, so that the last open carries the last change.
  void OpenChannelWithRunningSettings();
  // One paced line for a change refused for `fault` ("encoder change").
  void LogRefusedChange(const char* what, const StartOrderFault& fault);
  void Post(const std::string& name, const std::string& log_text, std::function<void(ClientContext&)> body,
            Waiting waiting = Waiting::kInTurn);

  ClientBusinessHandler& owner_;
  std::shared_ptr<Wake> wake_;
  std::vector<std::thread> threads_;  // filled before the threads start; emptied only by joining them
  std::atomic<bool> first_heartbeat_pending_{false};
  std::mutex read_queue_lock_;
  std::deque<ReceivedFrame> order_queue_;  // guarded by read_queue_lock_; the agent's own orders
  std::deque<ReceivedFrame> read_queue_;  // guarded by read_queue_lock_
  std::map<Link, LinkLoad> link_load_;    // guarded by read_queue_lock_
  LinkLoad total_load_;                   // guarded by read_queue_lock_
  // The read path's paced lines; the queue's own (overrun, empty frame) are
  // admitted on the threads that push. Each pace locks itself.
  std::array<LogPace, static_cast<std::size_t>(ReadLine::kCount)> read_paces_;
  LogPace encoder_change_pace_;  // refused encoder changes and streaming requests; locks itself
  // Bodies that do not parse, one pace for each message kind (as many as
  // the handlers parse); the read thread's alone.
  std::map<const google::protobuf::Descriptor*, LogPace> unparsed_paces_;
  // Orders the write path against the kick and the queued replies, and
  // guards the records below that name it. Recursive: QueueMessage takes
  // it and is also called with it held.
  std::recursive_mutex state_lock_;
  NUX::PROTOCOLS::GSMStartStreaming start_streaming_;  // guarded by state_lock_
  NUX::PROTOCOLS::GSMStartGame game_;                  // guarded by state_lock_
  AVCacheItem* in_flight_ = nullptr;  // guarded by state_lock_ (the write step's buffer)
  AVCache av_cache_;                  // locks itself; its write order is taken under state_lock_
  // The player's records, read and written by the read thread (encoder
  // changes, streaming requests, input), the work thread (the start road,
  // settling, reports), the engine's events and the indexer's updates. A
  // leaf lock: nothing is called while it is held.
  mutable std::mutex records_lock_;
  NUX::PROTOCOLS::ClientOnline online_;  // guarded by records_lock_; media_settings is the running stream
  std::string ip_addr_;                  // guarded by records_lock_
  PlayerProfile profile_;                // guarded by records_lock_
  ClientInfoRecord client_info_;         // guarded by records_lock_
  OnlineTimes times_;                    // guarded by records_lock_
  ChargeCounters charges_;               // guarded by records_lock_
  std::uint32_t charge_interval_ = 0;    // guarded by records_lock_
  std::uint64_t first_online_tick_ = 0;  // guarded by records_lock_
  std::uint64_t input_bound_tick_ = 0;   // guarded by records_lock_
  std::int64_t start_time_ = 0;          // guarded by records_lock_
  const std::int32_t opt_btn_count_ = 0;  // no step of this agent counts the buttons
  // Orders the opens of the player's channel by encoder changes; taken
  // before records_lock_, and held across the core's channel call.
  std::mutex channel_open_lock_;
  std::atomic<std::int32_t> input_index_{-1};
  std::atomic<std::int32_t> position_{-1};
  std::atomic<std::int32_t> role_{-1};
  std::atomic<bool> primary_{false};
  std::atomic<bool> settled_{false};
  std::atomic<bool> seated_{false};
  std::atomic<std::int32_t> state_{kStateNew};
  // Written by the work and read threads, read by the engine's events too.
  std::atomic<std::uint32_t> video_channel_{0};
  std::atomic<std::int32_t> session_id_{0};
  std::atomic<std::uint64_t> last_activity_tick_{0};
  std::atomic<bool> urgent_queued_{false};
  std::atomic<bool> write_wait_pending_{false};
  StreamFileRecorder recorder_;  // set up before the threads start; reads only after
};

}  // namespace Zephorama::GAMESERVER
