/*
 * Feeds framed messages to a ClientContext and watches what comes out the other side: calls on the
 * session's owner, frames on its transport, lines in the runtime log and work posted to the
 * handler. Most cases call Dispatch directly without starting the threads, so the result can be
 * read as soon as it returns. The tests that need posted work to run call StartThreads first and
 * then wait for a visible effect. The no-input check runs on a manual clock, and the text
 * conversion at the end needs no session.
 */
#include <gtest/gtest.h>

#include <future>

#include <google/protobuf/unknown_field_set.h>

#include "ClientBusinessHandler/StreamFileRecorder.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerHeader.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "session_fixture.h"
#include "support/broken_bodies.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace zg = Zephorama::GAMESERVER;
using zeb_session_test::Session;

namespace {

// Builds a whole frame as header followed by body. The length field counts both parts, so an empty
// body gives exactly kSize.
std::string Frame(std::uint32_t flag, std::uint8_t side, std::uint8_t major, std::uint16_t minor,
                  const std::string& body = {}) {
  zg::transLayerHeader header;
  header.SetDefaults();
  header.proj_flag = flag;
  header.linkSide = side;
  header.major = major;
  header.minor = minor;
  header.length = static_cast<std::uint32_t>(zg::transLayerHeader::kSize + body.size());
  std::string frame;
  header.AppendTo(frame);
  return frame + body;
}

// The flag that the accepted frames carry. Its two bytes in little-endian order, 45 5a, also open
// the short frame in the table, so that case fails for its size and not for a foreign flag.
constexpr std::uint32_t kFlag = 0x5a45;

// Separates two outcomes that both do nothing visible: false means the frame was refused by the
// header or origin checks, while true with no call and no reply means it was accepted but had
// nothing to act on, as with an unknown minor or an input message without a slot. Side 4, major 23
// and the start and restart orders are refused from a peer, and the last row shows side 4 with
// major 23 accepted on the order path.
TEST(ClientContextDispatch, TableOfHeaderChecksAndHandlers) {
  Q9::PROTOCOLS::SendTime ping;
  ping.set_type(Q9::PROTOCOLS::SendTime::PING);
  ping.set_ping_time(1234);
  struct Case {
    const char* name;
    std::string frame;
    zg::FrameOrigin origin;
    bool result;
    const char* owner_call;  // expected relay to the core, or ""
    std::size_t replies;
  };
  const Case cases[] = {
      {"short frame refused", std::string("\x45\x5a\0\0", 4), zg::FrameOrigin::kPeer, false, "", 0},
      {"foreign project flag", Frame(1, 3, 0, 3, ping.SerializeAsString()), zg::FrameOrigin::kPeer, false, "", 0},
      {"link side 2", Frame(kFlag, 2, 0, 3), zg::FrameOrigin::kPeer, false, "", 0},
      {"unsupported major 7", Frame(kFlag, 3, 7, 0), zg::FrameOrigin::kPeer, true, "", 0},
      {"rtt answered", Frame(kFlag, 3, 0, 3, ping.SerializeAsString()), zg::FrameOrigin::kPeer, true, "", 1},
      {"unknown common minor", Frame(kFlag, 3, 0, 9), zg::FrameOrigin::kPeer, true, "", 0},
      {"input status without an input slot", Frame(kFlag, 3, 1, 1), zg::FrameOrigin::kPeer, true, "", 0},
      {"input op without an input slot", Frame(kFlag, 3, 1, 2), zg::FrameOrigin::kPeer, true, "", 0},
      {"require I frame", Frame(kFlag, 3, 2, 1), zg::FrameOrigin::kPeer, true, "ResumeIOOutput", 0},
      {"pause media", Frame(kFlag, 3, 2, 3), zg::FrameOrigin::kPeer, true, "PauseIOOutput", 0},
      {"game minor 8 not handled", Frame(kFlag, 3, 10, 8), zg::FrameOrigin::kPeer, true, "", 0},
      {"manager side from a player", Frame(kFlag, 4, 0, 3), zg::FrameOrigin::kPeer, false, "", 0},
      {"major 23 from a player", Frame(kFlag, 3, 23, 3), zg::FrameOrigin::kPeer, false, "", 0},
      {"start game from a player", Frame(kFlag, 3, 10, 6), zg::FrameOrigin::kPeer, false, "", 0},
      {"restart game from a player", Frame(kFlag, 3, 10, 10), zg::FrameOrigin::kPeer, false, "", 0},
      {"manager order on the order path", Frame(kFlag, 4, 23, 0), zg::FrameOrigin::kAgentOrder, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row keeps recorded calls and frames from leaking into the next row's
    // counts.
    Session session;
    auto context = session.handler->Contexts().NewClientContext();
    EXPECT_EQ(context->Dispatch(c.frame, c.origin), c.result);
    if (*c.owner_call != '\0') {
      EXPECT_TRUE(session.owner.Has(c.owner_call));
    } else {
      // Rows without an expected call require that the core was not called at all, which is
      // stricter than lacking one particular call.
      EXPECT_TRUE(session.owner.Calls().empty());
    }
    EXPECT_EQ(session.transport->Frames().size(), c.replies);
  }
}

// Every message a player or the manager's order path sends, whole and then
// followed by a fault: whole, it reaches the core, is answered, posts its
// work or writes its line; broken, nothing of it is applied and one line
// names its kind, size and player. An empty body is a whole message with
// every field absent: it is handled.
TEST(ClientContextDispatch, ABodyThatDoesNotParseIsDroppedWhole) {
  namespace q9 = Q9::PROTOCOLS;
  namespace nux = NUX::PROTOCOLS;
  q9::SendTime ping;
  ping.set_type(q9::SendTime::PING);
  ping.set_ping_time(1234);
  q9::TestMsg test;
  test.set_type(q9::TestMsg::DELAY_TEST);
  test.set_status(false);
  q9::ChannelSelect select;
  select.set_channel_type(q9::ChannelSelect::DATA_CHANNEL);
  q9::DeviceStatusSync status;
  status.add_device_status_list()->set_device_type(q9::KEYBOARD);
  q9::DeviceOpInput input;
  auto* key = input.add_device_input_list();
  key->set_device_type(q9::KEYBOARD);
  key->mutable_keyboard_op()->set_input_op(74);
  key->mutable_keyboard_op()->set_input_state(q9::OP_STATE_DOWN);
  q9::ModifyVideoEnc encoder;
  encoder.set_video_fps(30);
  q9::SendMsg message;
  message.set_payload("to the game");
  q9::RTCWebrtcSendSDP answer;
  answer.set_sdp_type(q9::RTCWebrtcSendSDP::Answer);
  answer.set_sdp("v=0");
  q9::IMERequireList list;
  list.set_msg_type(q9::IMERequireList::REQ);
  q9::IMESelect ime;
  ime.set_msg_type(q9::IMESelect::REQ);
  ime.mutable_input_method()->set_input_method_str("pinyin");
  q9::IMENotify notice;
  notice.set_msg_type(q9::IMENotify::REQ);
  nux::GSMStartGame order;
  order.set_game_id(812);
  nux::GSMStartStreaming streaming;
  streaming.set_game_id(812);
  streaming.mutable_media_settings()->set_video_fps(30);
  nux::GSMSetUserInfo user;
  user.set_user_id("player");
  nux::GameSDKData data;
  data.set_sdk_data("data");
  nux::GameSDKAction action;
  action.set_sdk_action("{}");
  nux::SendCmd command;
  command.set_action("act");
  struct Case {
    const char* kind;
    std::uint8_t side;
    std::uint8_t major;
    std::uint16_t minor;
    // Refers to one of the messages built above rather than copying it, so those locals have to
    // outlive the table.
    const google::protobuf::Message& whole;
    // A non-empty text is needed for handlers whose only trace is a log line; without it a
    // correctly handled message would count as zero effects.
    const char* effect;  // the line the handled message writes, if the core, a reply or work shows nothing
  };
  const Case cases[] = {
      {"SendTime", 3, 0, 3, ping, ""},
      {"TestMsg", 3, 0, 4, test, "[DELAY] delay testing(SEI) stop"},
      {"ChannelSelect", 3, 0, 6, select, "[SelectChannel] change to datachannel"},
      {"DeviceStatusSync", 3, 1, 1, status, ""},
      {"DeviceOpInput", 3, 1, 2, input, ""},
      {"ModifyVideoEnc", 3, 2, 2, encoder, "[cc]modify encoder setting,"},
      {"SendMsg", 3, 3, 0, message, ""},
      {"RTCWebrtcSendSDP", 3, 4, 1, answer, ""},
      {"IMERequireList", 3, 5, 0, list, ""},
      {"IMESelect", 3, 5, 1, ime, ""},
      {"IMENotify", 3, 5, 2, notice, ""},
      {"GSMStartGame", 4, 10, 6, order, ""},
      {"GSMStartStreaming", 3, 10, 7, streaming, "Recv Streaming Req 01: "},
      {"GSMSetUserInfo", 3, 10, 9, user, ""},
      {"GSMStartGame", 4, 10, 10, order, ""},
      {"GameSDKData", 3, 10, 12, data, ""},
      {"GameSDKAction", 3, 10, 13, action, ""},
      {"SendCmd", 3, 10, 14, command, ""},
      {"GSMStartGame", 4, 23, 3, order, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string whole = c.whole.SerializeAsString();
    // Each row takes one kind of damage in turn instead of trying all four. With 19 rows, the
    // first three kinds are used five times and the last four times, so adding or moving a row
    // changes which damage the later rows get. BrokenBodies has to return at least four entries
    // for the index to hold.
    const zeb_test::BrokenBody broken = zeb_test::BrokenBodies(whole)[round++ % 4];
    for (const std::string& body : {whole, broken.body, std::string()}) {
      // Decided by comparing content, not by position in the list, so the broken body must differ
      // from the whole one or it would be judged as a valid message.
      const bool applies = body == whole;
      SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.major) + "/" + std::to_string(c.minor) +
                   (applies ? " whole" : body.empty() ? " empty" : std::string(" with ") + broken.fault));
      Session session;
      auto context = session.handler->Contexts().NewClientContext();
      // Gives the context an input slot; without one the input messages are accepted but do
      // nothing, as the table test above shows, and the whole bodies would fail the effects check.
      context->BindInput(0);
      // Created before the dispatch so that the counts below cover only the lines this one body
      // causes, not those of earlier rounds.
      const zeb_test::RuntimeLogDelta log;
      // Manager-side frames must come by the order path, since the same side from a peer is
      // refused before its body is looked at.
      const auto origin = c.side == 4 ? zg::FrameOrigin::kAgentOrder : zg::FrameOrigin::kPeer;
      EXPECT_TRUE(context->Dispatch(Frame(kFlag, c.side, c.major, c.minor, body), origin));
      // Adds up every way a handled message can show itself. The threads are not started here, so
      // work that was posted is counted by the line PostPendingWork writes and not by the call it
      // would later make on the core.
      const std::size_t effects = session.owner.Calls().size() + session.transport->Frames().size() +
                                  log.Of("[ClientBusinessHandler::PostPendingWork] func:") +
                                  (*c.effect != '\0' ? log.Of(c.effect) : 0);
      const std::string dropped = std::string("[ClientContext] ") + c.kind + " of " + std::to_string(body.size()) +
                                  " bytes dropped whole, its body does not parse, player:";
      if (body.empty()) {
        // An empty body is only required not to be reported as broken. Its effects are left open,
        // because a message with no fields set may rightly lead to nothing.
        EXPECT_EQ(log.Of("dropped whole"), 0u);
      } else if (applies) {
        EXPECT_GT(effects, 0u);
        EXPECT_EQ(log.Of("dropped whole"), 0u);
      } else {
        EXPECT_EQ(effects, 0u) << session.owner.Calls().size() << " calls of the core";
        // The expected text includes the size of the damaged body, so a line about another message
        // or another length does not satisfy the check, and exactly one is allowed.
        EXPECT_EQ(log.Of(dropped), 1u);
      }
    }
  }
}

TEST(ClientContextDispatch, RttReplyAndWorkItemsRunOnTheWorkThread) {
  Session session;
  session.handler->StartThreads();
  auto context = session.handler->Contexts().NewClientContext();
  Q9::PROTOCOLS::SendTime ping;
  ping.set_type(Q9::PROTOCOLS::SendTime::PING);
  ping.set_ping_time(77);
  // Fields the reply does not know are not echoed, whatever their size.
  ping.GetReflection()->MutableUnknownFields(&ping)->AddLengthDelimited(15, std::string(60000, 'u'));
  const std::string rtt = Frame(kFlag, 3, 0, 3, ping.SerializeAsString());
  // The return value is the number of bytes taken: the whole frame here, and 0 for the zero-length
  // push that follows.
  ASSERT_EQ(context->PushReceived(rtt.data(), rtt.size()), rtt.size());
  EXPECT_EQ(context->PushReceived(rtt.data(), 0), 0u);
  // Sent second on purpose. Once its call reaches the core, the earlier ping has already been
  // answered, so the single reply can be read below without a wait of its own.
  const std::string ime = Frame(kFlag, 3, 5, 0);
  context->PushReceived(ime.data(), ime.size());
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return session.owner.Has("RequireIMEList"); }));
  const auto frames = session.transport->Frames();
  ASSERT_EQ(frames.size(), 1u);
  Q9::PROTOCOLS::SendTime pong;
  // The protobuf body starts after the fixed-size header, which has to be cut off before parsing.
  ASSERT_TRUE(pong.ParseFromString(frames[0].substr(zg::transLayerHeader::kSize)));
  EXPECT_EQ(pong.type(), Q9::PROTOCOLS::SendTime::PONG);
  EXPECT_EQ(pong.ping_time(), 77);
  EXPECT_TRUE(pong.has_ping_recv_time());
  EXPECT_EQ(pong.pong_time(), 0);
  EXPECT_TRUE(pong.unknown_fields().empty());
  // The ping carried 60000 bytes of unknown data, so a reply under 64 bytes, header included,
  // shows that none of it was copied back.
  EXPECT_LT(frames[0].size(), 64u);
}

// The check is judged against the order's time-out, else the option file's
// default; with neither there is no limit to judge against.
TEST(ClientContextDispatch, NoInputTimeoutFiresOneMillisecondAfterTheLimitInForce) {
  struct Case {
    const char* name;
    std::uint32_t order_ms;
    std::uint32_t default_ms;
    std::uint64_t limit_ms;  // 0: no report however long the silence
  };
  const Case cases[] = {
      {"the order's", 1000, 30000, 1000},
      {"the default when the order has none", 0, 30000, 30000},
      {"none", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zg::ManualClock clock;
    Session session(clock, 8, c.default_ms);
    // An order value of 0 means the order sets no limit, and the default given to the session
    // applies instead.
    session.handler->SetNoInputTimeoutMs(c.order_ms);
    session.handler->StartThreads();
    auto context = session.handler->Contexts().NewClientContext();
    // One round of the check; what it posted has run once the marker has.
    const auto round = [&] {
      context->DoClientStateCall();
      std::promise<void> ran;
      session.handler->PostPendingWork({[&ran] { ran.set_value(); }, "marker"}, "");
      // The wait is bounded, so if the marker never runs the test fails here instead of hanging.
      return ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
    // Starts the silence at the manual clock's current time, so the advances below measure it
    // exactly.
    context->TouchActivity();
    // Moves to exactly the limit, where no report may come yet; the extra millisecond further down
    // tips it over. With a limit of 1000, silence of 1000 ms is quiet and 1001 ms reports. Where
    // there is no limit a whole year passes, 31,536,000,000 ms, which is too large for 32 bits and
    // is why the product starts from a 64-bit constant.
    clock.Advance(std::chrono::milliseconds(c.limit_ms != 0 ? c.limit_ms : 365LL * 24 * 3600 * 1000));
    ASSERT_TRUE(round());
    EXPECT_FALSE(session.owner.Has("ReportSessionQuit 2"));
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(round());
    EXPECT_EQ(session.owner.Has("ReportSessionQuit 2"), c.limit_ms != 0);
  }
}

// A conversion that fails at any point gives an empty string, not the part that was converted: the
// valid "ok" in front of a cut character is dropped too. Since empty input also gives an empty
// result, the return value alone does not tell a caller which of the two happened.
TEST(LocalTextToUtf8, ConvertsGbkWholeOrNotAtAll) {
  EXPECT_EQ(zg::LocalTextToUtf8(""), "");
  EXPECT_EQ(zg::LocalTextToUtf8("plain ascii"), "plain ascii");
  EXPECT_EQ(zg::LocalTextToUtf8("\xc4\xe3\xba\xc3"), "\xe4\xbd\xa0\xe5\xa5\xbd");  // "ni hao"
  EXPECT_EQ(zg::LocalTextToUtf8("ok\xc4"), "");     // cut in the middle of a character
  EXPECT_EQ(zg::LocalTextToUtf8("\xff\xff"), "");   // not GBK
}

}  // namespace
