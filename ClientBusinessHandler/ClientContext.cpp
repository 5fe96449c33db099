/*
 * Runs one player's session: it takes framed messages from links and from the agent, decodes them
 * and routes them by major and minor id, and sends replies and queued packets back. Enqueue passes
 * frames to the read thread, whose Dispatch calls a handler that acts at once or hands work to the
 * owner through Post, which remembers the asking link for the replies. A second thread sends what
 * QueueMessage queued. The read queues, the connection state and the player's records each have
 * their own lock. Create must build the object, because the threads need a shared owner to exist
 * first.
 */
#include "ClientBusinessHandler/ClientContext.h"

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <utility>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/EncoderChangeCheck.h"
#include "common/LogLevel.h"
#include "ClientBusinessHandler/SessionTables.h"
#include "common/DebugInfoSettings.h"
#include "common/DelayTestInfo.h"
#include "common/LogMessage.h"
#include "platform/agent_thread.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// The major id picks the handler group in CallHandler. A major without a case there is logged as
// unsupported and its frame counts as dealt with.
constexpr std::uint8_t kMajorCommon = 0;
constexpr std::uint8_t kMajorInput = 1;
constexpr std::uint8_t kMajorStreamControl = 2;
constexpr std::uint8_t kMajorPrivate = 3;
constexpr std::uint8_t kMajorSdp = 4;
constexpr std::uint8_t kMajorIme = 5;
constexpr std::uint8_t kMajorGame = 10;
constexpr std::uint8_t kMajorSystemControl = 23;
// Minor ids, one group per major.
constexpr std::uint16_t kCommonMinorHeartbeat = 0;
constexpr std::uint16_t kCommonMinorSessionQuit = 1;  // sent
constexpr std::uint16_t kCommonMinorRoundTrip = 3;
constexpr std::uint16_t kCommonMinorDelayTest = 4;
constexpr std::uint16_t kCommonMinorKick = 4;  // sent; the same number as the delay test received
constexpr std::uint16_t kCommonMinorChannelSelect = 6;
constexpr std::uint16_t kInputMinorStatusSync = 1;
constexpr std::uint16_t kInputMinorOperation = 2;
constexpr std::uint16_t kStreamMinorStatistics = 0;
constexpr std::uint16_t kStreamMinorKeyFrame = 1;
constexpr std::uint16_t kStreamMinorModifyEncoder = 2;
constexpr std::uint16_t kStreamMinorPause = 3;
constexpr std::uint16_t kPrivateMinorMessage = 0;
constexpr std::uint16_t kSdpMinorAskOffer = 0;
constexpr std::uint16_t kSdpMinorAnswer = 1;
constexpr std::uint16_t kImeMinorRequireList = 0;
constexpr std::uint16_t kImeMinorSelect = 1;
constexpr std::uint16_t kImeMinorNotify = 2;
constexpr std::uint16_t kGameMinorStartGame = 6;
constexpr std::uint16_t kGameMinorStartStreaming = 7;
constexpr std::uint16_t kGameMinorSetUser = 9;
constexpr std::uint16_t kGameMinorRestartGame = 10;
constexpr std::uint16_t kGameMinorSdkData = 12;
constexpr std::uint16_t kGameMinorSdkAction = 13;
constexpr std::uint16_t kGameMinorSendCommand = 14;
constexpr std::uint16_t kSystemControlMinorStartGame = 3;
// Compared with NowTick differences, so it is in milliseconds: 60000 is the one minute that the
// input log line speaks of.
constexpr std::uint64_t kInputLogWindowMs = 60000;
// Upper bound of the wait in WriteWaitThread: after 10000 ms the follow-up step is posted even if
// urgent packets are still marked as queued.
constexpr std::uint64_t kWriteWaitLimitMs = 10000;

// The process-wide one-minute input count (all contexts together).
std::atomic<std::uint32_t> g_input_count{0};
// Zero means that no window has begun. The count is printed by the first input after the window
// has run out, so a quiet spell prints nothing and a line can cover more than a minute.
std::atomic<std::uint64_t> g_input_minute_start{0};

// The context, websocket link and origin of the frame this thread
// dispatches: replies made meanwhile go back on that link, and the work it
// asks for waits in the lane of its origin.
struct DispatchedFrame {
  // Compared with `this` before the link is used, so a context that is called while another one
  // dispatches on the same thread does not take over the other's link.
  const ClientContext* context = nullptr;
  std::optional<std::int64_t> link;
  FrameOrigin origin = FrameOrigin::kAgentOrder;
};
// One copy for each thread: the read thread and the threads that run posted work each see their
// own frame, without a lock.
thread_local DispatchedFrame t_dispatched;

// Marks the frame in hand for the length of a block, and clears the mark when the block is left by
// a return or an exception. The destructor empties the mark rather than restoring an earlier one,
// so scopes on one thread must not be nested.
class DispatchScope {
 public:
  DispatchScope(const ClientContext* context, std::optional<std::int64_t> link, FrameOrigin origin) {
    t_dispatched = {context, link, origin};
  }
  ~DispatchScope() { t_dispatched = {}; }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;
};

// The tail of a paced line that stands for more than one event.
std::string HeldBack(std::uint64_t count) {
  // The count includes the event being logged: 1 adds nothing, 5 adds " (4 more since the last
  // line)".
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

// The input message as a log line may show it: typed IME text never reaches
// the log, only its length.
std::string InputLogText(const Q9::PROTOCOLS::DeviceOpInput& input) {
  // Works on a copy, because the caller still passes the real input on to the game after logging
  // it.
  Q9::PROTOCOLS::DeviceOpInput shown = input;
  for (auto& op : *shown.mutable_device_input_list()) {
    if (op.has_ime_input_data()) {
      const auto size = op.ime_input_data().input_buf().size();
      // The size was taken before this overwrite: 12 bytes of text show as "<12 bytes>". The has_
      // test above matters too, since the mutable_ call would otherwise add an empty IME part to
      // operations that have none.
      op.mutable_ime_input_data()->set_input_buf("<" + std::to_string(size) + " bytes>");
    }
  }
  return LogPeerText(shown);
}

// A start order's work item as its log line shows it: the order itself was
// logged once before (cut to a bound), so its texts show only their beginning.
constexpr std::size_t kRepeatedTextLimit = 64;
std::string StartOrderSummary(const NUX::PROTOCOLS::GSMStartGame& order) {
  return "game_id:" + std::to_string(order.game_id()) +
         " user_id:" + LogEscapedText(order.user_id(), kRepeatedTextLimit) +
         " client_type:" + std::to_string(order.client_type()) +
         " render_width:" + std::to_string(order.game_resolution().render_width()) +
         " render_height:" + std::to_string(order.game_resolution().render_height());
}

}  // namespace

// Two steps, because weak_from_this gives an empty pointer until a shared_ptr owns the object.
// Threads started from the constructor would fail to lock the context and end at their first
// wake-up.
std::shared_ptr<ClientContext> ClientContext::Create(ClientBusinessHandler& owner) {
  std::shared_ptr<ClientContext> context(new ClientContext(owner));
  context->StartThreads();
  return context;
}

// Everything here runs before StartThreads, so the cache and the recorder are set up without a
// lock.
ClientContext::ClientContext(ClientBusinessHandler& owner) : owner_(owner), wake_(std::make_shared<Wake>()) {
  const ClientNetCfg net = ClientNetSettings();
  av_cache_.Fill(net.buf_cache_size);
  recorder_.SetOutputDir(owner_.RawVideoPath());
}

// Each thread owns the Wake block but holds the context only weakly. A strong reference would make
// a circle, with the context owning the thread and the thread the context, and the destructor
// would never run.
void ClientContext::StartThreads() {
  std::weak_ptr<ClientContext> weak = weak_from_this();
  threads_.push_back(platform::StartAgentThread([wake = wake_, weak] { ClientContext::ReadLoop(wake, weak); }));
  threads_.push_back(platform::StartAgentThread([wake = wake_, weak] { ClientContext::WriteLoop(wake, weak); }));
}

// By now no weak pointer can be locked, so the loops cannot enter the context again while the
// threads are being joined.
ClientContext::~ClientContext() {
  ZEB_LOG(loglevel::kInfo) << "Join threads";
  JoinThreads();
}

// The flags are set before the posts, so that a loop woken here sees `joining` at its next check
// and ends. The posts are needed because a thread may be sitting in Wait with nothing else coming
// to wake it.
void ClientContext::JoinThreads() {
  wake_->closed = true;
  wake_->joining = true;
  wake_->read.Post();
  wake_->write.Post();
  for (auto& thread : threads_) {
    // A thread that was joined or detached before is skipped, so a second call does no harm.
    if (!thread.joinable()) continue;
    // The last owner may let go on one of our own threads: that thread ends by
    // itself once it sees `joining`, and must not be joined from itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// Holds a strong reference for one round only. If it turns out to be the last one, the destructor
// runs on this thread at the end of the round; from then on the loop touches only its own `wake`,
// never the context.
void ClientContext::ReadLoop(std::shared_ptr<Wake> wake, std::weak_ptr<ClientContext> weak) {
  while (!wake->joining) {
    // Enqueue posts once for each frame while one round empties both queues, so a later wake-up
    // may find nothing to do. DrainReadQueue then returns at once.
    wake->read.Wait();
    // Frames still queued when the session closes are not dispatched any more.
    if (wake->closed) continue;  // parked until joined
    std::shared_ptr<ClientContext> self = weak.lock();
    if (!self) return;  // frames left when the last owner went are dropped
    self->DrainReadQueue();
  }
}

// Sends at most one packet for each wake-up, unlike the read loop, which drains its queue. Every
// queued packet therefore needs its own post, which QueueFrame gives.
void ClientContext::WriteLoop(std::shared_ptr<Wake> wake, std::weak_ptr<ClientContext> weak) {
  while (!wake->joining) {
    wake->write.Wait();
    if (wake->closed) continue;  // parked until joined
    std::shared_ptr<ClientContext> self = weak.lock();
    if (!self) return;
    self->WriteStep();
  }
}

// Returns the full size when the frame was queued and 0 when it was empty or refused. These frames
// carry no link, so those that are not agent orders are counted together under the one empty link.
std::size_t ClientContext::PushReceived(const void* bytes, std::size_t size, FrameOrigin origin) {
  if (bytes == nullptr || size == 0) {
    if (const auto count = Pace(ReadLine::kEmpty)) {
      ZEB_LOG(loglevel::kError) << "read msg error, buffer or size is 0,never should have happened" << HeldBack(*count);
    }
    return 0;
  }
  return Enqueue({std::string(static_cast<const char*>(bytes), size), origin, std::nullopt}) ==
                 ReadQueueResult::kQueued
             ? size
             : 0;
}

// The origin is fixed to kPeer here, whatever the frame's header claims, and Dispatch relies on
// that to refuse manager orders. The result separates kOverrun, where this frame hit a bound, from
// kRefused, where the frame was empty or the link was already marked.
ReadQueueResult ClientContext::PushFromLink(std::int64_t link, const void* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) {
    PushReceived(bytes, size);  // refused with its log line
    return ReadQueueResult::kRefused;
  }
  return Enqueue({std::string(static_cast<const char*>(bytes), size), FrameOrigin::kPeer, link});
}

// A link over its bound is refused until the read thread has taken what it
// had queued; the frames of other links go on. The agent's own orders are
// never refused and are read before any player's frame.
ReadQueueResult ClientContext::Enqueue(ReceivedFrame frame) {
  // Size and link are copied first, because the frame is moved into a queue below while the
  // counters and the log line still need them.
  const std::size_t size = frame.bytes.size();
  const Link link = frame.link;
  bool queued = false;
  LinkLoad held;  // the link's and
  LinkLoad all;   // every link's unread input when the frame was refused
  {
    std::lock_guard<std::mutex> guard(read_queue_lock_);
    // Orders do not touch the load counters, and TakeNextFrame likewise subtracts nothing for
    // them. Counting on one side only would make the totals drift.
    if (frame.origin == FrameOrigin::kAgentOrder) {
      order_queue_.push_back(std::move(frame));
      wake_->read.Post();
      return ReadQueueResult::kQueued;
    }
    // Creates the entry for a link that has nothing unread. TakeNextFrame removes it with the
    // link's last frame, so the map holds only links with unread input.
    LinkLoad& load = link_load_[link];
    if (load.overrun) return ReadQueueResult::kRefused;
    // Both limits are inclusive. With a byte bound of 1000 and 900 bytes unread, a frame of 100
    // still fits and one of 101 is refused.
    const bool link_full = load.frames >= kLinkReadBound.frames || load.bytes + size > kLinkReadBound.bytes;
    const bool all_full = total_load_.frames >= kReadBound.frames || total_load_.bytes + size > kReadBound.bytes;
    queued = !link_full && !all_full;
    if (queued) {
      ++load.frames;
      load.bytes += size;
      ++total_load_.frames;
      total_load_.bytes += size;
      read_queue_.push_back(std::move(frame));
    } else {
      // Copied under the lock so that the log line can be written after it is released.
      held = load;
      all = total_load_;
      // An entry without frames would never be drained, and so never cleared.
      if (load.frames == 0) {
        // Reached when the total is full, or when this single frame exceeds the byte bound, while
        // the link has nothing unread. The link is not marked, so its next frame is judged afresh.
        link_load_.erase(link);
      } else {
        // The mark stays until the link's last unread frame is taken, not just until there is room
        // for one more. Until then each further frame gets kRefused without another overrun line.
        load.overrun = true;
      }
    }
  }
  if (queued) {
    wake_->read.Post();
    return ReadQueueResult::kQueued;
  }
  if (const auto count = Pace(ReadLine::kOverrun)) {
    ZEB_LOG(loglevel::kError) << "read queue overrun by " << DescribeLink(link) << ": " << held.frames << " frames ("
                                << held.bytes << " bytes) of it unread, " << all.frames << " frames (" << all.bytes
                                << " bytes) in all; bounds " << kLinkReadBound.frames << " frames ("
                                << kLinkReadBound.bytes << " bytes) a link, " << kReadBound.frames << " frames ("
                                << kReadBound.bytes << " bytes) in all; "
                                << (link ? "the link is closed" : "its frames are dropped until the queue drains")
                                << HeldBack(*count);
  }
  return ReadQueueResult::kOverrun;
}

// The one place where frames leave the queues. Orders go first, and the counters are lowered under
// the same lock that Enqueue raises them under, so bounds and queue contents always agree.
std::optional<ClientContext::TakenFrame> ClientContext::TakeNextFrame() {
  std::lock_guard<std::mutex> guard(read_queue_lock_);
  TakenFrame taken;
  if (!order_queue_.empty()) {
    taken.frame = std::move(order_queue_.front());
    order_queue_.pop_front();
    return taken;
  }
  if (read_queue_.empty()) return std::nullopt;
  // Measured before the frame is removed: three player frames in the queue, this one included,
  // count as a backlog, two do not.
  taken.backlog = read_queue_.size() > 2;
  taken.frame = std::move(read_queue_.front());
  read_queue_.pop_front();
  const std::size_t size = taken.frame.bytes.size();
  const auto load = link_load_.find(taken.frame.link);
  if (load != link_load_.end()) {
    load->second.bytes -= size;
    if (--load->second.frames == 0) link_load_.erase(load);  // an overrun link is taken again
  }
  --total_load_.frames;
  total_load_.bytes -= size;
  return taken;
}

// Only TakeNextFrame holds the queue lock, so links can go on pushing while a handler runs. An
// order that arrives midway is taken next, before the player frames already waiting.
void ClientContext::DrainReadQueue() {
  for (;;) {
    std::optional<TakenFrame> taken = TakeNextFrame();
    if (!taken) return;
    const ReceivedFrame& frame = taken->frame;
    const bool backlog = taken->backlog;
    if (backlog) {
      if (const auto count = Pace(ReadLine::kBacklog)) ZEB_LOG(loglevel::kWarning) << "Blocking on read!!!" << HeldBack(*count);
    }
    if (!frame.bytes.empty()) {
      // Lets SendReply and Post find the link and origin of this frame while its handler runs.
      DispatchScope scope(this, frame.link, frame.origin);
      Dispatch(frame.bytes, frame.origin);
    }
    // Logged after the handler has returned: the line names the message that was being handled
    // while others waited.
    if (backlog) {
      if (const auto count = Pace(ReadLine::kReadBlocking)) {
        transLayerHeader header;
        header.ReadFrom(frame.bytes.data(), frame.bytes.size());
        ZEB_LOG(loglevel::kInfo) << "Read Blocking on " << unsigned(header.major) << "  -  " << header.minor
                                   << HeldBack(*count);
      }
    }
  }
}

// Each kind of line has its own pace, so a flood of one kind does not silence the others. An empty
// result means no line now; otherwise the count goes to HeldBack. A new ReadLine value must fit
// into the array it indexes.
std::optional<std::uint64_t> ClientContext::Pace(ReadLine line) {
  return read_paces_[static_cast<std::size_t>(line)].Admit();
}

// Checks a frame from the outside in: header length, project flag, link side, right to give
// orders, and only then the body. Returns false for a frame refused on the way or a handler error;
// unknown major and minor ids return true.
bool ClientContext::Dispatch(const std::string& frame, FrameOrigin origin) {
  // While the handler stops, frames are dropped unread and count as dealt with.
  if (owner_.IsStopping()) return true;
  transLayerHeader header;
  if (!header.ReadFrom(frame.data(), frame.size())) {
    if (const auto count = Pace(ReadLine::kShort)) {
      ZEB_LOG(loglevel::kError) << "read msg error, frame shorter than its header, size:" << frame.size()
                                  << HeldBack(*count);
    }
    return false;
  }
  const std::uint32_t configured = ClientNetSettings().proj_flag;
  if (header.proj_flag != configured) {
    if (const auto count = Pace(ReadLine::kProjectFlag)) {
      ZEB_LOG(loglevel::kError) << "read proj_flag ERROR, cfg:" << configured << ",recv:" << header.proj_flag
                                  << HeldBack(*count);
    }
    return false;
  }
  if (header.linkSide != kLinkSideSdk && header.linkSide != kLinkSideManager) {
    if (const auto count = Pace(ReadLine::kLinkSide)) {
      ZEB_LOG(loglevel::kError) << "link side unmatch!!! linkSide:" << unsigned(header.linkSide) << ","
                                  << unsigned(header.major) << "," << header.minor << HeldBack(*count);
    }
    return false;
  }
  // An order is known by its link side or by its ids. Major 10 with minor 6 or 10 counts as an
  // order even when the header gives the sdk side, while major 10 with minor 7 from the same link
  // passes as a player's request.
  const bool manager_order =
      header.linkSide == kLinkSideManager || header.major == kMajorSystemControl ||
      (header.major == kMajorGame && (header.minor == kGameMinorStartGame || header.minor == kGameMinorRestartGame));
  // The header is written by the sender, so it cannot prove who sent the frame. The origin was set
  // by the method that queued it, and that is what decides.
  if (manager_order && origin != FrameOrigin::kAgentOrder) {
    if (const auto count = Pace(ReadLine::kManagerOrder)) {
      ZEB_LOG(loglevel::kError) << "manager order refused from a player link, linkSide:"
                                  << unsigned(header.linkSide) << ", major:" << unsigned(header.major)
                                  << ", minor:" << header.minor << HeldBack(*count);
    }
    return false;
  }
  // The header check above has ruled out frames too short for this cut. A frame that is only a
  // header gives an empty body, which is enough for a heartbeat.
  const std::string body = frame.substr(transLayerHeader::kSize);
  bool supported = true;
  const int result = CallHandler(header.major, header.minor, body, &supported);
  if (!supported) {
    if (const auto count = Pace(ReadLine::kUnsupportedMajor)) {
      ZEB_LOG(loglevel::kError) << "unsupport protocol:" << unsigned(header.major) << HeldBack(*count);
    }
    return true;
  }
  // A minor id that a handler does not know is not treated as an error here.
  if (result == kHandled || result == kMinorNotHandled) return true;
  if (const auto count = Pace(ReadLine::kHandlerError)) {
    ZEB_LOG(loglevel::kError) << "handle protocol error major:" << unsigned(header.major) << " minor:"
                                << header.minor << HeldBack(*count);
  }
  return false;
}

// Writes `supported` only for an unknown major, so the caller must set it to true beforehand.
int ClientContext::CallHandler(std::uint8_t major, std::uint16_t minor, const std::string& body, bool* supported) {
  switch (major) {
    case kMajorCommon: return OnCommonMsg(minor, body);
    case kMajorInput: return OnInputMsg(minor, body);
    case kMajorStreamControl: return OnStreamControlMsg(minor, body);
    case kMajorPrivate: return OnPrivateMsg(minor, body);
    case kMajorSdp: return OnSdpMsg(minor, body);
    case kMajorIme: return OnImeMsg(minor, body);
    case kMajorGame: return OnGameMsg(minor, body);
    case kMajorSystemControl: return OnGsmSystemControlMsg(minor, body);
    default: *supported = false; return kHandled;
  }
}

// Hands work to the owner's lanes. The item holds a strong reference, so the context lives at
// least until the item has run or been dropped. It needs shared_from_this and so must not be
// called from the destructor.
void ClientContext::Post(const std::string& name, const std::string& log_text,
                         std::function<void(ClientContext&)> body, Waiting waiting) {
  std::shared_ptr<ClientContext> self = shared_from_this();
  // The item's replies go back on the link of the frame that asked for it,
  // as the read thread's own replies do; what a player's frame asked for
  // waits in the players' bounded lane, the rest is the agent's own.
  const bool asked_here = t_dispatched.context == this;
  // A frame from link 7 gives an item whose replies go to link 7, though another thread may run
  // it. Outside a dispatch for this context there is no link.
  const Link link = asked_here ? t_dispatched.link : std::nullopt;
  // Work posted from inside another item inherits that item's link and origin, since the item runs
  // in a DispatchScope of its own. What a player started therefore stays in the players' lane
  // through further posts.
  const FrameOrigin origin = asked_here ? t_dispatched.origin : FrameOrigin::kAgentOrder;
  PendingWork work{[self, link, origin, body = std::move(body)] {
                     DispatchScope scope(self.get(), link, origin);
                     body(*self);
                   },
                   name};
  // `waiting` takes effect only in the players' lane; the agent's lane is not given it.
  if (origin == FrameOrigin::kPeer) {
    owner_.PostPlayerWork(link, std::move(work), log_text, waiting);
  } else {
    owner_.PostPendingWork(std::move(work), log_text);
  }
}

// Gives the whole message or nothing: fields read before the fault are not used. Callers return
// kHandled for an empty result, so a bad body is logged once here and not again by Dispatch as a
// handler error.
template <class Message>
std::optional<Message> ClientContext::ParseWhole(const std::string& body) {
  Message message;
  if (message.ParseFromString(body)) return message;
  LogUnparsedBody(*message.GetDescriptor(), body.size());
  return std::nullopt;
}

int ClientContext::OnCommonMsg(std::uint16_t minor, const std::string& body) {
  switch (minor) {
    case kCommonMinorHeartbeat:
      if (first_heartbeat_pending_) FirstOnlineSync();
      return kHandled;
    case kCommonMinorRoundTrip: {
      // A fresh message: fields the ping carried that the reply does not
      // know (of any size) are not sent back.
      const auto parsed = ParseWhole<Q9::PROTOCOLS::SendTime>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::SendTime& request = *parsed;
      Q9::PROTOCOLS::SendTime reply;
      reply.set_type(Q9::PROTOCOLS::SendTime::PONG);
      // The ping time goes back unchanged, which lets the client work out the round trip on its
      // own clock.
      if (request.has_ping_time()) reply.set_ping_time(request.ping_time());
      reply.set_ping_recv_time(0);
      reply.set_pong_time(0);
      SendMessage({kLinkSideSdk, kMajorCommon, kCommonMinorRoundTrip}, reply);
      return kHandled;
    }
    case kCommonMinorDelayTest: {
      const auto parsed = ParseWhole<Q9::PROTOCOLS::TestMsg>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::TestMsg& request = *parsed;
      // Only this type moves the switch, which is shared by the whole process and not kept for
      // each player. Other types still get the reply below.
      if (request.type() == Q9::PROTOCOLS::TestMsg::DELAY_TEST) {
        DelayTestInfo::Instance().enabled = request.status();
        ZEB_LOG(loglevel::kInfo) << "[DELAY] delay testing(SEI) " << (request.status() ? "start" : "stop");
      }
      Q9::PROTOCOLS::TestMsg reply;
      reply.set_msg_type(Q9::PROTOCOLS::TestMsg::RESP);
      reply.set_msg("Successfully started testing");
      reply.set_error_code(0);
      SendMessage({kLinkSideSdk, kMajorCommon, kCommonMinorDelayTest}, reply);
      return kHandled;
    }
    case kCommonMinorChannelSelect: {
      const auto parsed = ParseWhole<Q9::PROTOCOLS::ChannelSelect>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::ChannelSelect& select = *parsed;
      ZEB_LOG(loglevel::kInfo) << "[SelectChannel] " << LogPeerText(select);
      // The choice is the asking link's; from the data channel, the choice
      // of this player's own websocket link.
      const Link link = t_dispatched.context == this ? t_dispatched.link : std::nullopt;
      owner_.SelectChannel(link.value_or(SessionId()), select);
      return kHandled;
    }
    default:
      if (const auto count = Pace(ReadLine::kUnsupportedMinor)) {
        ZEB_LOG(loglevel::kWarning) << "[ClientContext] recv message unsupported minorid:" << minor
                                      << HeldBack(*count);
      }
      return kMinorNotHandled;
  }
}

// Called for a heartbeat while first_heartbeat_pending_ is set, and clears the flag, so the
// heartbeats that follow skip it. The online notice runs directly on the calling thread, the
// cursor sync as a work item.
void ClientContext::FirstOnlineSync() {
  ZEB_LOG(loglevel::kInfo) << "Client first online, sync server state";
  owner_.OnUserOnline();
  Post("ClientContext::OnOpenClientDataChannel", "Client DataChannel Opened " + std::to_string(Account()),
       [](ClientContext& self) { self.owner_.SyncGameCursor(); });
  first_heartbeat_pending_ = false;
}

int ClientContext::OnInputMsg(std::uint16_t minor, const std::string& body) {
  if (IsClosed()) return kHandled;
  // Only a player holding an input slot reaches the game, with its state
  // as with its operations.
  const std::int32_t slot = input_index_;
  if (minor == kInputMinorStatusSync) {
    const auto parsed = ParseWhole<Q9::PROTOCOLS::DeviceStatusSync>(body);
    if (!parsed) return kHandled;
    const Q9::PROTOCOLS::DeviceStatusSync& status = *parsed;
    ZEB_LOG(loglevel::kInfo) << "[INPUT-STATUS]" << LogPeerText(status);
    // `slot` is a copy taken once, so a ReleaseInput on another thread cannot change it between
    // this check and its use. Negative means no slot, the value ReleaseInput sets.
    if (slot < 0) {
      if (const auto count = Pace(ReadLine::kNoSlotStatus)) {
        ZEB_LOG(loglevel::kInfo) << "[INPUT-STATUS] no input slot, status dropped, player:" << Account()
                                 << HeldBack(*count);
      }
      return kHandled;
    }
    owner_.ResetInput(status);
  } else if (minor == kInputMinorOperation) {
    const auto parsed = ParseWhole<Q9::PROTOCOLS::DeviceOpInput>(body);
    if (!parsed) return kHandled;
    const Q9::PROTOCOLS::DeviceOpInput& input = *parsed;
    if (DebugInfoSettings::instance().log_opDevice() != 0) {
      ZEB_LOG(loglevel::kInfo) << "[INPUT-OP]" << InputLogText(input);
    }
    if (slot < 0) {
      if (const auto count = Pace(ReadLine::kNoSlotInput)) {
        ZEB_LOG(loglevel::kInfo) << "[INPUT-OP] no input slot, input dropped, player:" << Account()
                                 << HeldBack(*count);
      }
      return kHandled;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    {
      // Only the picture size is copied under the lock, which is released before the owner is
      // called. The mutex is not recursive, so calling back into an accessor such as Account while
      // holding it would block for good.
      std::lock_guard<std::mutex> guard(records_lock_);
      width = online_.media_settings().image_width();
      height = online_.media_settings().image_height();
    }
    owner_.DispatchInputOp(input, slot, width, height, 0);
    // Only operations that reached the game count as activity for the no-input time-out. Status
    // syncs and input dropped for want of a slot do not put it off.
    TouchActivity();
    g_input_count += 1;
  } else {
    if (const auto count = Pace(ReadLine::kUnsupportedMinor)) {
      ZEB_LOG(loglevel::kWarning) << "recv message unsupported " << minor << HeldBack(*count);
    }
    return kMinorNotHandled;
  }
  const std::uint64_t now = NowTick();
  std::uint64_t start = g_input_minute_start.load();
  // Several contexts may see 0 at once; the exchange lets just one of them set the start. With a
  // start of 100000, an input at 160000 prints nothing and one at 160001 prints the count and
  // opens a new window.
  if (start == 0) {
    g_input_minute_start.compare_exchange_strong(start, now);
  } else if (now - start > kInputLogWindowMs) {
    ZEB_LOG(loglevel::kInfo) << "[Input] 1 min input <" << g_input_count.exchange(0) << "> operate";
    g_input_minute_start = now;
  }
  return kHandled;
}

// The pace is keyed by the address of the descriptor, which protobuf keeps for a generated message
// type throughout the process. The map gains one entry for each type that failed to parse.
void ClientContext::LogUnparsedBody(const google::protobuf::Descriptor& kind, std::size_t size) {
  // One line a second for each kind: a flood of one kind hides no other.
  if (const auto count = unparsed_paces_[&kind].Admit()) {
    ZEB_LOG(loglevel::kWarning) << "[ClientContext] " << kind.name() << " of " << size
                                << " bytes dropped whole, its body does not parse, player:" << Account()
                                << HeldBack(*count);
  }
}

// Key frame and pause requests act at once on this context's own video channel, without going
// through Post. Statistics from the client are accepted and ignored; the same minor id is used for
// the reports sent to it.
int ClientContext::OnStreamControlMsg(std::uint16_t minor, const std::string& body) {
  switch (minor) {
    case kStreamMinorStatistics: return kHandled;
    case kStreamMinorKeyFrame:
      ZEB_LOG(loglevel::kInfo) << "[cc] require idr frame";
      owner_.RequireIFrame(video_channel_, true);
      return kHandled;
    case kStreamMinorModifyEncoder: {
      const auto parsed = ParseWhole<Q9::PROTOCOLS::ModifyVideoEnc>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::ModifyVideoEnc& request = *parsed;
      ZEB_LOG(loglevel::kInfo) << "[cc]modify encoder setting," << LogPeerText(request);
      ModifyVideoEnc(request);
      return kHandled;
    }
    case kStreamMinorPause:
      ZEB_LOG(loglevel::kInfo) << "[cc] require pause media output";
      owner_.PauseIoOutput(video_channel_);
      return kHandled;
    default:
      if (const auto count = Pace(ReadLine::kUnsupportedMinor)) {
        ZEB_LOG(loglevel::kWarning) << "recv message unsupported " << minor << HeldBack(*count);
      }
      return kMinorNotHandled;
  }
}

// Checks and applies a change to the running media settings. A fault returns false; a valid
// request that changes nothing returns true without reopening the channel. The ceiling is fetched
// first, so the owner is not called under records_lock_.
bool ClientContext::ModifyVideoEnc(const Q9::PROTOCOLS::ModifyVideoEnc& request) {
  const PictureCeiling ceiling = owner_.StreamPictureCeiling();
  EncoderChangeOutcome outcome;
  {
    std::lock_guard<std::mutex> guard(records_lock_);
    // The check and the change share one lock, so no other writer of the record can come between
    // them.
    outcome = ApplyEncoderChange(request, ceiling, *online_.mutable_media_settings());
  }
  if (outcome.fault) {
    LogRefusedChange("encoder change", *outcome.fault);
    return false;
  }
  // Runs after the lock is released, so that the settings can be read again through
  // RunningMediaSettings, which takes the same lock.
  if (outcome.changed) OpenChannelWithRunningSettings();
  return true;
}

void ClientContext::LogRefusedChange(const char* what, const StartOrderFault& fault) {
  if (const auto count = encoder_change_pace_.Admit()) {
    ZEB_LOG(loglevel::kWarning) << "[cc] " << what << " refused, the stream is unchanged: " << DescribeFault(fault)
                                << HeldBack(*count);
  }
}

// The work item captures a copy of the message, because it may run after the frame and the parsed
// message are gone. The other handlers that post parsed messages do the same.
int ClientContext::OnPrivateMsg(std::uint16_t minor, const std::string& body) {
  if (minor != kPrivateMinorMessage) return kMinorNotHandled;
  const auto parsed = ParseWhole<Q9::PROTOCOLS::SendMsg>(body);
  if (!parsed) return kHandled;
  const Q9::PROTOCOLS::SendMsg& message = *parsed;
  // The payload is the game's business: the line gives its size and kind.
  Post("ClientContext::PrivateMsg", "SendMsg to " + std::to_string(message.header().send_to()) + ", " +
                                        TextKind(message.payload()),
       [message](ClientContext& self) { self.owner_.SendToMsgSDK(message); });
  return kHandled;
}

// The link is looked up while the frame is being dispatched and is carried in the item. Without
// one, as for a request from the data channel, the item uses this session's own id.
int ClientContext::OnSdpMsg(std::uint16_t minor, const std::string& body) {
  // The offer and the answer's result go to the link that asked.
  const Link link = t_dispatched.context == this ? t_dispatched.link : std::nullopt;
  if (minor == kSdpMinorAskOffer) {
    // An offer asked for again before the first was made replaces it.
    Post(
        "ClientContext::HandleSDPMsg", "sdk ask offer",
        [link](ClientContext& self) { self.owner_.AskOfferFromWebsocket(link.value_or(self.SessionId())); },
        Waiting::kLatestOnly);
    return kHandled;
  }
  if (minor == kSdpMinorAnswer) {
    const auto parsed = ParseWhole<Q9::PROTOCOLS::RTCWebrtcSendSDP>(body);
    if (!parsed) return kHandled;
    const Q9::PROTOCOLS::RTCWebrtcSendSDP& sdp = *parsed;
    Post("ClientContext::HandleSDPMsg", LogPeerText(sdp, {"sdp"}),
         [sdp, link](ClientContext& self) { self.owner_.OnClientSdpAnswer(sdp, link.value_or(self.SessionId())); });
    return kHandled;
  }
  return kMinorNotHandled;
}

// List requests and selections run as work items, so the IME work does not hold up the frames
// behind them. The content of a list request is only logged; its item carries none of it.
int ClientContext::OnImeMsg(std::uint16_t minor, const std::string& body) {
  switch (minor) {
    case kImeMinorRequireList: {
      const auto parsed = ParseWhole<Q9::PROTOCOLS::IMERequireList>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::IMERequireList& request = *parsed;
      ZEB_LOG(loglevel::kInfo) << "[IME] IMERequireList," << LogPeerText(request);
      Post("ClientContext::DoIMERequireList", "ime require list",
           [](ClientContext& self) { self.owner_.RequireIMEList(); });
      return kHandled;
    }
    case kImeMinorSelect: {
      const auto parsed = ParseWhole<Q9::PROTOCOLS::IMESelect>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::IMESelect& request = *parsed;
      ZEB_LOG(loglevel::kInfo) << "[IME] IMESelect," << LogPeerText(request);
      Post("ClientContext::DoIMESelect", "ime select", [request](ClientContext& self) { self.owner_.IMESelect(request); });
      return kHandled;
    }
    case kImeMinorNotify: {
      const auto parsed = ParseWhole<Q9::PROTOCOLS::IMENotify>(body);
      if (!parsed) return kHandled;
      const Q9::PROTOCOLS::IMENotify& notice = *parsed;
      ZEB_LOG(loglevel::kInfo) << "[IME] IMENotify recv," << LogPeerText(notice);
      Post("ClientContext::DOIMENotify", "ime notify", [](ClientContext&) {});
      return kHandled;
    }
    default: return kMinorNotHandled;
  }
}

// Start, restart, set-user and streaming calls pass the context itself as a shared pointer, so the
// owner can keep it beyond the call. Start and restart come this far only as agent orders, because
// Dispatch refuses them from players.
int ClientContext::OnGameMsg(std::uint16_t minor, const std::string& body) {
  switch (minor) {
    case kGameMinorStartGame: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::GSMStartGame>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::GSMStartGame& order = *parsed;
      ZEB_LOG(loglevel::kInfo) << "GSMStartGame " << LogSafeText(order);
      Post("ClientContext::DoStartGame", StartOrderSummary(order),
           [order](ClientContext& self) { self.owner_.DoStartGame(self.shared_from_this(), order); });
      return kHandled;
    }
    case kGameMinorStartStreaming: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::GSMStartStreaming>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::GSMStartStreaming& request = *parsed;
      ZEB_LOG(loglevel::kInfo) << "Recv Streaming Req 01: " << LogPeerText(request);
      ZEB_LOG(loglevel::kInfo) << "StartStreaming for game " << request.game_id();
      // Called directly and not posted, so the call has returned before this context's next frame
      // is dispatched.
      owner_.StartStreaming(shared_from_this(), request);
      return kHandled;
    }
    case kGameMinorSetUser: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::GSMSetUserInfo>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::GSMSetUserInfo& request = *parsed;
      Post("ClientContext::DoSetUser", "SetUser",
           [request](ClientContext& self) { self.owner_.DoSetUser(self.shared_from_this(), request); });
      return kHandled;
    }
    case kGameMinorRestartGame: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::GSMStartGame>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::GSMStartGame& order = *parsed;
      ZEB_LOG(loglevel::kInfo) << "RestartGame: " << LogSafeText(order);
      Post("ClientContext::DoReStartGame", "Restart-Game",
           [order](ClientContext& self) { self.owner_.DoReStartGame(self.shared_from_this(), order); });
      return kHandled;
    }
    case kGameMinorSdkData: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::GameSDKData>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::GameSDKData& data = *parsed;
      Post("ClientContext::OnUpData", "up-action", [data](ClientContext& self) { self.owner_.RelaySdkData(data); });
      return kHandled;
    }
    case kGameMinorSdkAction: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::GameSDKAction>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::GameSDKAction& action = *parsed;
      ZEB_LOG(loglevel::kInfo) << "sdk action:" << TextKind(action.sdk_action());
      Post("ClientContext::OnUpAction", "up-action",
           [action](ClientContext& self) { self.owner_.RelaySdkAction(action); });
      return kHandled;
    }
    case kGameMinorSendCommand: {
      const auto parsed = ParseWhole<NUX::PROTOCOLS::SendCmd>(body);
      if (!parsed) return kHandled;
      const NUX::PROTOCOLS::SendCmd& command = *parsed;
      // The command's data is the game's business: the line gives its size and kind.
      ZEB_LOG(loglevel::kInfo) << "SendCmd:" << LogPeerText(command, {"data"});
      Post("ClientContext::OnSendCmd", "send-cmd", [command](ClientContext& self) {
        NUX::PROTOCOLS::SendCmd_R reply;
        self.owner_.RelaySendCmd(command, reply);
      });
      return kHandled;
    }
    default: return kMinorNotHandled;
  }
}

// Ends in the same DoStartGame call as the start order of the game group. Other minor ids are
// ignored without a log line.
int ClientContext::OnGsmSystemControlMsg(std::uint16_t minor, const std::string& body) {
  if (minor != kSystemControlMinorStartGame) return kHandled;
  const auto parsed = ParseWhole<NUX::PROTOCOLS::GSMStartGame>(body);
  if (!parsed) return kHandled;
  const NUX::PROTOCOLS::GSMStartGame& order = *parsed;
  // The core logged the order it built just before.
  Post("ClientContext::DoStartGame", StartOrderSummary(order),
       [order](ClientContext& self) { self.owner_.DoStartGame(self.shared_from_this(), order); });
  return kHandled;
}

// Packs and sends at once, past the write queue, so such a message can overtake packets that
// QueueMessage has left waiting.
void ClientContext::SendMessage(const transLayerId& ids, const google::protobuf::Message& message) {
  std::string frame;
  ProtoPacker::Instance().Pack(ids, &message, frame);
  SendReply(frame);
}

void ClientContext::SendFramed(const std::string& frame) { SendReply(frame); }

// Answers on the link of the frame being handled, if this thread is dispatching for this very
// context. Otherwise no link is named and the choice is left to SendToPlayer.
void ClientContext::SendReply(const std::string& frame) {
  owner_.SendToPlayer(*this, t_dispatched.context == this ? t_dispatched.link : std::nullopt, frame);
}

void ClientContext::SendStatisticReport(const Q9::PROTOCOLS::StatisticReport& report) {
  ZEB_LOG(loglevel::kInfo) << LogSafeText(report);
  SendMessage({kLinkSideSdk, kMajorStreamControl, kStreamMinorStatistics}, report);
}

void ClientContext::SendSessionQuit(const Q9::PROTOCOLS::SessionQuit& quit) {
  ZEB_LOG(loglevel::kInfo) << "[StopGame] send session quit to sdk. " << LogSafeText(quit);
  SendMessage({kLinkSideSdk, kMajorCommon, kCommonMinorSessionQuit}, quit);
}

// Returns false, with nothing queued, when the session is closed, not online or has no free
// buffer. Kick changes the state under the same lock, so nothing can slip into the queue once it
// has done so.
bool ClientContext::QueueMessage(const transLayerId& ids, const google::protobuf::Message& message) {
  std::lock_guard<std::recursive_mutex> guard(state_lock_);
  if (IsClosed() || state_ != kStateOnline) return false;
  AVCacheItem* item = nullptr;
  if (!av_cache_.Take(item)) return false;
  ProtoPacker::Instance().Pack(ids, &message, item->data);
  QueueFrame(item);
  return true;
}

// The item is queued before the post. The other way round the writer could wake, find nothing and
// sleep again, leaving the packet until some later post.
void ClientContext::QueueFrame(AVCacheItem* item) {
  av_cache_.Enqueue(item, false);
  wake_->write.Post();
}

void ClientContext::WriteStep() {
  std::lock_guard<std::recursive_mutex> guard(state_lock_);
  // The buffer sent by the previous step returns to the pool only now, before the closed check, so
  // that it is given back even when nothing more is to be sent.
  if (in_flight_ != nullptr) {
    av_cache_.PutBack(in_flight_);
    in_flight_ = nullptr;
  }
  if (IsClosed()) return;
  // Judged before the pop: the step that sends an urgent packet leaves the flag set, and a later
  // step that finds no urgent packet in front clears it. WriteWaitThread waits for that.
  if (urgent_queued_ && !av_cache_.IsFrontUrgent()) urgent_queued_ = false;
  // Counted before the pop, so four queued packets, the next one included, make a backlog.
  const bool backlog = av_cache_.QueuedCount() > 3;
  AVCacheItem* item = nullptr;
  if (!av_cache_.PopQueued(item)) return;
  in_flight_ = item;
  SendRaw(item->data);
  if (backlog) {
    transLayerHeader header;
    header.ReadFrom(item->data.data(), item->data.size());
    ZEB_LOG(loglevel::kInfo) << "Write Blocking on " << unsigned(header.major) << "  -  " << header.minor;
  }
}

// Used by the write thread, which is not answering a particular frame, so no link is named.
void ClientContext::SendRaw(const std::string& bytes) {
  if (IsClosed()) return;
  owner_.SendToPlayer(*this, std::nullopt, bytes);
}

// Becomes true when the posted OnCloseThread runs or the threads are joined, not yet when OnClose
// is called.
bool ClientContext::IsClosed() const { return wake_->closed; }

// Milliseconds on the owner's clock. The activity and online ticks here all come from it, so they
// can be subtracted from one another, but not compared with the steady_clock times of
// WriteWaitThread.
std::uint64_t ClientContext::NowTick() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(owner_.GetClock().now().time_since_epoch()).count());
}

void ClientContext::TouchActivity() { last_activity_tick_ = NowTick(); }

// Returns a copy made under records_lock_, as the other record getters do: a caller may keep it
// while other threads write, and changing it does not change the session.
const NUX::PROTOCOLS::ClientOnline ClientContext::Online() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return online_;
}

std::int64_t ClientContext::Account() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return online_.cid();
}

// Reads the role asked for in the online record, which can differ from role_, the role that
// SetRole gave.
bool ClientContext::IsPlayerRequest() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return online_.player_role() == NUX::PROTOCOLS::PLAYER;
}

bool ClientContext::IsObserverRequest() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return online_.player_role() == NUX::PROTOCOLS::OBSERVER;
}

// A primary player stays HOST whatever is asked: when ReleaseInput asks for GUEST, role_ remains
// HOST.
void ClientContext::SetRole(std::int32_t role) { role_ = primary_ ? NUX::PROTOCOLS::HOST : role; }

void ClientContext::BindInput(std::int32_t input_index) {
  input_index_ = input_index;
  SetRole(NUX::PROTOCOLS::PLAYER);
  const std::uint64_t tick = NowTick();
  {
    std::lock_guard<std::mutex> guard(records_lock_);
    input_bound_tick_ = tick;
  }
  // Getting a slot counts as activity, so the no-input time-out is measured from here and not from
  // something the player did before.
  TouchActivity();
}

// With -1 as index, OnInputMsg drops the player's input from the next message on.
void ClientContext::ReleaseInput() {
  input_index_ = -1;
  SetRole(NUX::PROTOCOLS::GUEST);
}

// Starts or resumes the online period. From the first line on QueueMessage accepts packets. The
// clock and the owner are read before records_lock_ is taken, so the lock covers only the writes.
bool ClientContext::DoOnline(bool reconnect) {
  state_ = kStateOnline;
  const std::uint64_t tick = NowTick();
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(owner_.GetClock().now().time_since_epoch()).count();
  const std::uint32_t charge_interval = owner_.OpBusiness().charge_time.second;
  {
    std::lock_guard<std::mutex> guard(records_lock_);
    // Charges and activity ticks restart on a reconnect too, but the start time is kept and the
    // first online tick is set only once. First online at tick 5000 and back at 90000: activity
    // starts at 90000, first_online_tick_ stays 5000.
    charges_ = ChargeCounters();
    for (auto& activity : times_.activity_ticks) activity = tick;
    if (!reconnect) times_.last_start_time = now_s;
    if (first_online_tick_ == 0) first_online_tick_ = tick;
    charge_interval_ = charge_interval;
  }
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::DoOnline] no err. host mode: "
                             << (owner_.Contexts().IsHostMode() ? 1 : 0) << ", account: " << Account()
                             << ", account pos: " << position_ << ", input idx: " << input_index_
                             << ", role: " << role_;
  owner_.SetFirstSessionId(static_cast<std::uint32_t>(session_id_));
  return true;
}

// Checks for a player without input. A time-out from the owner wins over the option file's.
// Nothing here moves the activity tick, so a player who stays idle is reported again at each later
// check.
void ClientContext::DoClientStateCall() {
  const ClientNetCfg net = ClientNetSettings();
  if (net.disable_no_input_timeout) {
    ZEB_LOG(loglevel::kWarning) << "disable no input timeout";
    return;
  }
  std::uint64_t timeout = owner_.NoInputTimeoutMs();
  if (timeout == 0) timeout = net.alive_check_time_limit;
  // Neither the order nor the option file sets a time-out: a limit of 0 would
  // report every player at every round.
  if (timeout == 0) return;
  // Read before the clock: if an input came in between, NowTick would still not be below this
  // value, as long as the clock does not run backwards. The difference is unsigned and would
  // otherwise become huge. Zero means that no activity was noted yet.
  const std::uint64_t last = last_activity_tick_;
  if (last == 0) return;
  // With a limit of 600000 and the last input at tick 1000000, tick 1600000 is still in time and
  // 1600001 is reported.
  if (NowTick() - last <= timeout) return;
  ZEB_LOG(loglevel::kWarning) << "[StopGame] Client no action for a long time.Sid = " << Account();
  Post("ClientContext::DoClientStateCall",
       "No input keep long time, player:" + std::to_string(Account()) + ", state call:" + std::to_string(2),
       [](ClientContext& self) { self.OnStateCall(2); });
}

bool ClientContext::OnStateCall(int reason) { return owner_.ReportStateCall(reason); }

// Only marks the state and posts the real work. IsClosed stays false until that item runs, but
// QueueMessage refuses packets from here on, because the state is no longer online.
void ClientContext::OnClose() {
  state_ = kStateClosing;
  Post("ClientContext::OnCloseThread", "[ClientContext::OnClose], player:" + std::to_string(Account()) +
                                           ", check quit: true",
       [](ClientContext& self) { self.OnCloseThread(true); });
}

// Closes first, so that the loops park and take no new frames while the channel and the input are
// being reset. The quit check comes last, when the owner has been told to reset this context.
void ClientContext::OnCloseThread(bool check_quit) {
  ZEB_LOG(loglevel::kInfo) << "OnCloseThread, checkQuit:" << (check_quit ? 1 : 0);
  wake_->closed = true;
  wake_->read.Post();
  wake_->write.Post();
  RemoveVideoChannel();
  ResetInput();
  ResetCC(ContextRef::kRelease, SeatInput::kKeep);  // reset just above
  if (check_quit) owner_.DoCheckQuit();
}

// OnClose only posts its work, while ResetCC runs at once on the calling thread. The posted item
// holds its own reference, so the context survives until then even if the owner lets go of it
// here.
void ClientContext::Close(bool flag) {
  if (!IsClosed()) OnClose();
  ResetCC(flag ? ContextRef::kRelease : ContextRef::kKeep, SeatInput::kReset);
}

bool ClientContext::ResetCC(ContextRef ref, SeatInput input) {
  ZEB_LOG(loglevel::kWarning) << "ResetCC userId:" << LogEscapedText(Online().user_id(), kLogIdLimit);
  if (input == SeatInput::kReset) {
    ResetInput();
    RemoveVideoChannel();
  }
  // Without a seat there is nothing to reset under this account at the owner; input and channel
  // were still reset above if asked for.
  if (!seated_) return false;
  return owner_.ResetClientContext(Account(), ref == ContextRef::kRelease);
}

// The owner is not told which slot is meant, and input_index_ keeps its value; giving up the slot
// is the task of ReleaseInput.
void ClientContext::ResetInput() {
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::ResetInput] ";
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::ResetInput] reset begin." << static_cast<std::uint32_t>(NowTick());
  owner_.ResetAllInput();
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::ResetInput] reset end." << static_cast<std::uint32_t>(NowTick());
}

// Runs as a work item after the wait and looks at the state again, since it may have changed
// meanwhile: a player who is back online by then is kept by the first step, while the last one
// closes in any case.
void ClientContext::DoAfterWriteWaitThread(AfterWriteWait step) {
  switch (step) {
    case AfterWriteWait::kCloseUnlessOnline:
      if (state_ != kStateOnline) OnClose();
      write_wait_pending_ = false;
      break;
    case AfterWriteWait::kCloseIfLeaving:
      if (state_ == kStateAbnormalDisconnect || state_ == kStateClosing) OnClose();
      break;
    case AfterWriteWait::kClose:
      Close(true);
      break;
  }
}

// Waits until the urgent mark falls, the session closes or the limit passes, looking every 10 ms,
// and then posts the next step. When the handler stops, it returns without posting.
void ClientContext::WriteWaitThread(AfterWriteWait step, const StopToken& token) {
  const int response_type = static_cast<int>(step);
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::WriteWaitThread]WriteWaitThread, responseType:" << response_type;
  // A steady clock, so that setting the system time neither shortens nor stretches the limit.
  const auto begin = std::chrono::steady_clock::now();
  while (urgent_queued_ && !IsClosed() &&
         std::chrono::steady_clock::now() - begin <= std::chrono::milliseconds(kWriteWaitLimitMs)) {
    if (token.WaitFor(std::chrono::milliseconds(10))) return;  // the handler stops and closes every player
  }
  ZEB_LOG(loglevel::kWarning) << "[ClientContext::WriteWaitThread]WriteWaitThread done, responseType:"
                                << response_type;
  Post("ClientContext::DoAfterWriteWaitThread",
       "[ClientContext::WriteWaitThread] player:" + std::to_string(Account()) +
           ", resonse type:" + std::to_string(response_type),
       [step](ClientContext& self) { self.DoAfterWriteWaitThread(step); });
}

// Sends the client a kick packet, then closes once urgent packets are out or the wait has run out.
// A hard kick, or a player who is not online, is closed at once without a packet. A non-zero end
// code is reported first in each case.
void ClientContext::Kick(const NUX::PROTOCOLS::Kick& kick, bool hard) {
  const std::int32_t end_code = KickEndCode(kick);
  if (end_code != 0) ReportOnlineDuration(end_code, session_id_, 0);
  std::unique_lock<std::recursive_mutex> guard(state_lock_);
  if (IsClosed() || state_ != kStateOnline) {
    ZEB_LOG(loglevel::kInfo) << "[ClientContext::Kick]. Already closed. calling Kick() to disconnect.";
    // Released by hand before Close, which goes on into the owner, so that the state lock is not
    // held across that call.
    guard.unlock();
    Close(true);
    return;
  }
  if (hard) {
    ZEB_LOG(loglevel::kInfo) << "[ClientContext::Kick]Do hard kick.calling Kick() to disconnect.";
    guard.unlock();
    Close(true);
    return;
  }
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::Kick]. sending kick " << kick.kick_reason() << " to client.";
  // Set before the packet is sent, so that QueueMessage accepts nothing more for this player.
  state_ = kStateKicked;
  AVCacheItem* item = nullptr;
  av_cache_.TakeOrRecycle(item);
  // Without a buffer of the pool no kick packet goes out; the close follows.
  if (item != nullptr) {
    item->value1 = 16;
    item->value2 = 1;
    ProtoPacker::Instance().Pack({kLinkSideSdk, kMajorCommon, kCommonMinorKick}, &kick, item->data);
    // Sent directly and not through the queue, so the kick does not wait behind packets already
    // queued.
    SendFramed(item->data);
    av_cache_.PutBack(item);  // sent at once: the buffer is free again
  }
  // WriteStep needs this lock to send the urgent packets that the wait below is for.
  guard.unlock();
  // The wait runs on a short thread that holds the context and that the
  // handler joins when it stops: the step it posts reaches a whole handler.
  if (!owner_.RunTask([self = shared_from_this()](const StopToken& token) {
        self->WriteWaitThread(AfterWriteWait::kClose, token);
      })) {
    return;  // the handler stops, and closes every player itself
  }
  ZEB_LOG(loglevel::kInfo) << "[ClientContext::Kick]Post write wait OK. ";
}

// Closes at once, unlike Kick: no packet tells the client, and queued urgent packets are not
// waited for. `flag` decides whether the owner is asked to release its reference.
void ClientContext::Stop(bool flag) {
  if (!IsClosed()) {
    state_ = kStateKicked;
    OnClose();
  }
  ResetCC(flag ? ContextRef::kRelease : ContextRef::kKeep, SeatInput::kReset);
}

// Guarded by state_lock_ and not by records_lock_ as the records below are; code that writes
// start_streaming_ must hold the same lock.
NUX::PROTOCOLS::GSMStartStreaming ClientContext::StartStreamingRequest() {
  std::lock_guard<std::recursive_mutex> guard(state_lock_);
  return start_streaming_;
}

// Shows the settings with the changes that ModifyVideoEnc has accepted, since they are written
// into the online record itself.
NUX::PROTOCOLS::MediaSettings ClientContext::RunningMediaSettings() {
  std::lock_guard<std::mutex> guard(records_lock_);
  return online_.media_settings();
}

// Returned by value, since SetIpAddr may replace the string on another thread as soon as the lock
// is released.
std::string ClientContext::IpAddr() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return ip_addr_;
}

void ClientContext::SetIpAddr(const std::string& ip) {
  std::lock_guard<std::mutex> guard(records_lock_);
  ip_addr_ = ip;
}

PlayerProfile ClientContext::Profile() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return profile_;
}

void ClientContext::SetProfile(const PlayerProfile& profile) {
  std::lock_guard<std::mutex> guard(records_lock_);
  profile_ = profile;
}

ClientInfoRecord ClientContext::ClientInfo() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return client_info_;
}

void ClientContext::SetClientInfo(const ClientInfoRecord& info) {
  std::lock_guard<std::mutex> guard(records_lock_);
  client_info_ = info;
}

OnlineTimes ClientContext::Times() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return times_;
}

// Replaces the whole record. A caller that changes one field of a copy from Times also writes the
// other fields back as they were when read, over anything DoOnline set in between.
void ClientContext::SetTimes(const OnlineTimes& times) {
  std::lock_guard<std::mutex> guard(records_lock_);
  times_ = times;
}

ChargeCounters ClientContext::Charges() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return charges_;
}

// The value DoOnline took from the owner's settings; a setting changed later shows here after the
// next DoOnline.
std::uint32_t ClientContext::ChargeInterval() const {
  std::lock_guard<std::mutex> guard(records_lock_);
  return charge_interval_;
}

}  // namespace Zephorama::GAMESERVER
