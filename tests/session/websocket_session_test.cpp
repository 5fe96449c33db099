// A player's client over the real local websocket server: its frames reach
// the context of its own session, and its input reaches the game only when
// that context holds an input slot.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/ClientContext.h"
#include "net/websocket_test_client.h"
#include "protocol/transLayerHeader.h"
#include "session/session_test_support.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;

// An input frame without a body: plain ASCII bytes, so a text message carries it.
std::string EmptyInputFrame() {
  zg::transLayerHeader header;
  header.SetDefaults();
  header.proj_flag = 0x5a45;
  header.linkSide = 3;
  header.major = 1;
  header.minor = 2;
  header.length = zg::transLayerHeader::kSize;
  std::string frame;
  header.AppendTo(frame);
  return frame;
}

TEST(WebsocketSession, FramesGoToTheContextOfTheirSessionAndOnlyASlotInjects) {
  SessionRig rig;
  auto first = rig.OnlinePlayer(1, "dev-1");  // no input slot
  auto own = rig.OnlinePlayer(2, "dev-2");
  own->SetSessionId(222);
  ASSERT_TRUE(rig.handler->Contexts().BindInputAccount(2, 0));
  const std::uint16_t port = zeb_test::FreeLoopbackPort();
  auto order = StartOrder(1);
  order.mutable_rtc_spec()->set_signal_ws_port(port);
  rig.handler->StartWebsocketServer(order);

  struct Case {
    const char* target;
    std::size_t injected;  // input calls for slot 0 after this client's frame
  } cases[] = {
      {"/?sid=999&playToken=play-token-1", 0},  // an unknown session: the first context, which has no slot
      {"/?sid=222&playToken=play-token-1", 1},  // its own context, holding slot 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = rig.core.Count("DispatchInputOp 0");
    zeb_test::RuntimeLogDelta log;
    zeb_test::WebsocketTestClient client;
    ASSERT_TRUE(client.Connect(port, c.target));
    ASSERT_TRUE(client.SendText(EmptyInputFrame()));
    if (c.injected != 0) {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return rig.core.Count("DispatchInputOp 0") == before + 1; }));
    } else {
      EXPECT_TRUE(zeb_test::WaitUntil([&] { return log.Of("no input slot, input dropped, player:1") == 1; }));
      rig.RunOnWorkThread([] {});
      EXPECT_EQ(rig.core.Count("DispatchInputOp 0"), before);
    }
    client.Close();
  }
  rig.handler->StopWebsocketServer();
}

}  // namespace
