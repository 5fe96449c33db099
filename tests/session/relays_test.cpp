// The relays of the game's output to the players, and their silence once the
// stop order has run.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/ClientContext.h"
#include "GSINNER.pb.h"
#include "IGA_IGP.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "session/session_test_support.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;
namespace q9 = Q9::PROTOCOLS;

q9::DeviceStatusSync Status(q9::USBDeviceType type, q9::DeviceStatusMouse::CursorStyle cursor) {
  q9::DeviceStatusSync status;
  auto* device = status.add_device_status_list();
  device->set_device_type(type);
  device->mutable_status_mouse()->set_cursor_style(cursor);
  return status;
}

TEST(Relays, DeviceStatusGoesToTheFirstPlayerWithTheTextEntryNotice) {
  struct Case {
    const char* name;
    q9::USBDeviceType type;
    q9::DeviceStatusMouse::CursorStyle cursor;
    int notices;
    q9::InputMethodStatus status;
  } cases[] = {
      {"text cursor", q9::MOUSE, q9::DeviceStatusMouse::CURSOR_IBEAM, 1, q9::STATUS_OPEN},
      {"arrow", q9::MOUSE, q9::DeviceStatusMouse::CURSOR_ARROW, 1, q9::STATUS_CLOSE},
      {"keyboard", q9::KEYBOARD, q9::DeviceStatusMouse::CURSOR_IBEAM, 0, q9::STATUS_CLOSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.OnlinePlayer(1, "dev-1");
    rig.handler->OnDeviceStatusInfo(Status(c.type, c.cursor));
    EXPECT_EQ(rig.transport->FramesWith(3, 1, 1).size(), 1u);
    const auto notices = rig.transport->FramesWith(3, 5, 2);
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(c.notices));
    if (c.notices == 1) EXPECT_EQ(BodyOf<q9::IMENotify>(notices[0]).status(), c.status);
  }
}

TEST(Relays, GameOutputReachesItsPlayersAndStopsWithTheSession) {
  SessionRig rig;
  rig.OnlinePlayer(1, "dev-1");
  rig.handler->Contexts().SetPrimaryAccount(1);
  rig.OnlinePlayer(2, "dev-2");
  NUX::PROTOCOLS::GameToClientInner message;
  message.set_game_to_client("raw-bytes");
  rig.handler->BroadcastGameToClient(message);
  const auto game = rig.transport->FramesWith(3, 10, 5);
  ASSERT_EQ(game.size(), 2u);
  EXPECT_EQ(game[0].substr(14), "raw-bytes");  // framed as they are
  NUX::PROTOCOLS::QueryGameBusiness_RInner list;
  list.set_uuid("dev-2");
  rig.handler->SendQueryBusinessList(list);
  rig.handler->SendNeedInputStr(NUX::PROTOCOLS::GameNotifyNeedInput());
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    return rig.transport->FramesWith(3, 10, 0).size() == 1 && rig.transport->FramesWith(3, 10, 4).size() == 1;
  }));

  rig.handler->SetStopping();
  const std::size_t before = rig.transport->Frames().size();
  rig.handler->BroadcastGameToClient(message);
  rig.handler->OnDeviceStatusInfo(Status(q9::MOUSE, q9::DeviceStatusMouse::CURSOR_IBEAM));
  rig.handler->SendGamepadOutput(q9::DeviceOpOutput());
  rig.handler->ForwardPacket("framed");
  EXPECT_EQ(rig.transport->Frames().size(), before);
}

}  // namespace
