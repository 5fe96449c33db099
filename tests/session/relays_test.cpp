// The relays of the game's output to the players, and their silence once the
// stop order has run.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ClientBusinessHandler/ClientContext.h"
#include "GSINNER.pb.h"
#include "IGA_IGP.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "common/DebugInfoSettings.h"
#include "session/session_test_support.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace {

using namespace zeb_session18;
namespace q9 = Q9::PROTOCOLS;

// The tests call the handler's relay methods directly and count the frames that reach the rig's
// transport, picked by three numbers such as 3, 10, 5. Some relays have sent their frame when the
// call returns and are checked at once; others queue it for a write thread, so those checks wait.
// Player state, the stop order and the absence of a player are the conditions that must silence a
// relay. The device status built here holds one device, whose type and cursor decide about the
// text entry notice.
q9::DeviceStatusSync Status(q9::USBDeviceType type, q9::DeviceStatusMouse::CursorStyle cursor) {
  q9::DeviceStatusSync status;
  auto* device = status.add_device_status_list();
  device->set_device_type(type);
  device->mutable_status_mouse()->set_cursor_style(cursor);
  return status;
}

// The status frame is expected in all three cases, the notice just for the mouse. The keyboard
// case also has the text cursor, which shows that the device type is checked too; its status
// column is not read, as no notice is expected.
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
    if (c.notices == 1) { EXPECT_EQ(BodyOf<q9::IMENotify>(notices[0]).status(), c.status); }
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
  // The first 14 bytes are the frame header; what follows must be the game's bytes unchanged.
  EXPECT_EQ(game[0].substr(14), "raw-bytes");  // framed as they are
  NUX::PROTOCOLS::QueryGameBusiness_RInner list;
  list.set_uuid("dev-2");
  rig.handler->SendQueryBusinessList(list);
  rig.handler->SendNeedInputStr(NUX::PROTOCOLS::GameNotifyNeedInput());
  // This wait also matters for the count taken below: a queued frame that left later would look
  // like one sent after the stop.
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    return rig.transport->FramesWith(3, 10, 0).size() == 1 && rig.transport->FramesWith(3, 10, 4).size() == 1;
  }));

  rig.handler->SetStopping();
  const std::size_t before = rig.transport->Frames().size();
  // Four relays are tried after the stop, and the total number of frames must not move.
  rig.handler->BroadcastGameToClient(message);
  rig.handler->OnDeviceStatusInfo(Status(q9::MOUSE, q9::DeviceStatusMouse::CURSOR_IBEAM));
  rig.handler->SendGamepadOutput(q9::DeviceOpOutput());
  rig.handler->ForwardPacket("framed");
  EXPECT_EQ(rig.transport->Frames().size(), before);
}

// Business answers and notices are queued only for a player that is online.
TEST(Relays, QueuedSendsReachOnlyAnOnlinePlayer) {
  struct Case {
    std::int32_t state;
    std::size_t frames;
  } cases[] = {{zg::kStateOnline, 1}, {zg::kStateNew, 0}, {zg::kStateClosing, 0}, {zg::kStateKicked, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    SessionRig rig;
    auto player = rig.OnlinePlayer(1, "dev-1");
    rig.handler->Contexts().SetPrimaryAccount(1);
    // OnlinePlayer has just put the player online; the state under test replaces that before
    // anything is queued.
    player->SetState(c.state);
    rig.handler->SendNeedInputStr(NUX::PROTOCOLS::GameNotifyNeedInput());
    NUX::PROTOCOLS::QueryGameBusiness_RInner list;
    list.set_uuid("dev-1");
    rig.handler->SendQueryBusinessList(list);
    // The queued frames leave on the player's write thread.
    rig.RunOnWorkThread([] {});
    if (c.frames > 0) {
      EXPECT_TRUE(zeb_test::WaitUntil([&] {
        return rig.transport->FramesWith(3, 10, 4).size() == 1 && rig.transport->FramesWith(3, 10, 0).size() == 1;
      }));
    } else {
      // Absence cannot be waited for, so a wrongly queued frame gets 100 ms to appear. A slow
      // machine could hide such a frame but cannot make the test fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(rig.transport->FramesWith(3, 10, 4).empty());
      EXPECT_TRUE(rig.transport->FramesWith(3, 10, 0).empty());
    }
  }
}

// The stream dumps record what went to a player; without one nothing is
// sent and nothing is dumped.
TEST(Relays, WithoutAPlayerTheStreamDumpsStayEmpty) {
  // The settings are one object for the whole process, so the old values are put back below. The
  // checks in between are EXPECTs, which carry on after a failure; an ASSERT would return and skip
  // the restore.
  const zg::DebugInfoValues saved = zg::DebugInfoSettings::instance().Get();
  zg::DebugInfoValues dumps = saved;
  dumps.save_audio = 1;
  dumps.save_video = 1;
  zg::DebugInfoSettings::instance().Set(dumps);
  zeb_test::TempFolder folder;
  {
    // The inner scope ends the rig before the dump files are read, while the folder outlives it.
    SessionRig rig(zg::OpBusinessCfg(), folder.path().string());
    NUX::PROTOCOLS::EncodedVideoStream frame;
    frame.set_stream_enc_type(NUX::PROTOCOLS::STREAM_TYPE_HARDWARE);
    frame.set_stream_index(0);
    frame.set_frame_data("frame");
    NUX::PROTOCOLS::GameAudioData audio;
    audio.add_audio_data("pcm");
    rig.handler->SendGameVideo(frame);
    rig.handler->SendGameAudio(0, audio);
    // Not even an empty dump file may exist at this point.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    rig.OnlinePlayer(1, "dev-1");
    rig.handler->SendGameVideo(frame);
    rig.handler->SendGameAudio(0, audio);
  }
  zg::DebugInfoSettings::instance().Set(saved);
  // The same frame was handed over twice, once before the player came online. Reading "frame" and
  // not "frameframe" shows that just the second one was dumped; the 0 in the name is the stream
  // index.
  EXPECT_EQ(zeb_test::ReadFile((folder.path() / "OutputVideo_streamindex_0.h264").string()), "frame");
  EXPECT_EQ(zeb_test::ReadFile((folder.path() / "OutputAudio.pcm").string()), "pcm");
}

}  // namespace
