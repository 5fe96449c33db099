// The indexer's start order as the manager's start message: every constant
// and every copied field.
#include <gtest/gtest.h>

#include "GSM_GS.pb.h"
#include "src/StartOrderConversion.h"
#include "zeb_indexer.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

// Builds an order in which almost every field has its own value, so a converter that swaps two
// fields or copies the wrong one gives a mismatch below. No supported device is added, which
// leaves the input device to its fallback.
q9::StartAppStream FullOrder() {
  q9::StartAppStream order;
  order.set_sid(9001);
  q9::StartAppSpec& app = *order.mutable_start_app_spec();
  app.set_app_id(0x100000007LL);  // only the low 32 bits are the game id
  app.set_app_type("pc");
  app.set_game_language("de");
  app.set_oss_cdn_url("https://cdn.example/");
  app.set_install_dir("games/7");
  app.set_no_input_timeout(300);
  app.set_cfg_pkg_md5("0123abcd");
  app.set_config_file_content("<set/>");
  app.set_graphics_quality("high");
  app.set_start_app_param("-windowed");
  q9::ServerSpec& server = *order.mutable_server_spec();
  server.set_server_language("en");
  server.set_timezone("UTC+1");
  server.set_render_width(1920);
  server.set_render_height(1080);
  server.set_orientation(2);
  order.mutable_user_spec()->set_user_id("player-1");
  order.mutable_user_spec()->set_provider_tid(55);
  order.mutable_client_spec()->set_client_type(static_cast<q9::ClientType>(6));
  order.mutable_rtc_spec()->set_signal_ws_port(8443);
  order.mutable_archive_spec()->mutable_downloadspec()->set_md5("feed");
  // The two specs differ by the index: widths are 1280 and 1281, default bit rates 4000 and 4001.
  // The frame rate runs the other way, 60 then 59. An entry built from the wrong spec therefore
  // cannot pass.
  for (int i = 0; i < 2; ++i) {
    q9::EncodeSpec& spec = *order.add_encode_spec();
    spec.set_enc_format(static_cast<q9::StreamEncFormat>(i + 1));
    spec.set_reso_width_default(1280 + i);
    spec.set_reso_height_default(720 + i);
    spec.set_reso_bitrate_default(4000 + i);
    spec.set_reso_bitrate_max(8000 + i);
    spec.set_reso_bitrate_min(1000 + i);
    spec.set_reso_fps_default(60 - i);
    spec.set_reso_qp_min(10 + i);
    spec.set_reso_qp_max(40 + i);
    // The defaults are 25 and 26, which lets the test tell which spec the single initial QP came
    // from.
    spec.set_reso_qp_default(25 + i);
  }
  return order;
}

// The order has one number per QP limit, while the message has separate values for intra, P and B
// frames; all three must receive that number. The text in what names the set that failed, since
// the reported line is the same for every caller.
void ExpectQps(const nux::EncoderQP& qp, int value, const char* what) {
  EXPECT_EQ(qp.qp_intra(), value) << what;
  EXPECT_EQ(qp.qp_inter_p(), value) << what;
  EXPECT_EQ(qp.qp_inter_b(), value) << what;
}

TEST(StartOrderConversion, EveryFieldAndConstant) {
  // The second argument has a bit set above the low 32, so the service info should hold only 0x11
  // of 0x100000011.
  const nux::GSMStartGame start = zg::BuildGSMStartGame(FullOrder(), 0x1'0000'0011LL);
  EXPECT_EQ(start.cid(), 9001);
  // 0x100000007 cut to its low 32 bits gives 7.
  EXPECT_EQ(start.game_id(), 7);
  EXPECT_EQ(start.app_type(), "pc");
  EXPECT_EQ(start.game_mode(), 1);
  EXPECT_EQ(start.user_id(), "player-1");
  EXPECT_EQ(start.provider_id(), 55);
  // FullOrder lists no supported device, so this is the value for an empty list.
  EXPECT_EQ(start.input_device(), nux::KEYBOARDANDMOUSE);
  EXPECT_EQ(start.server_language(), "en");
  EXPECT_EQ(start.game_language(), "de");
  EXPECT_EQ(start.timezone(), "UTC+1");
  EXPECT_EQ(start.oss_cdn(), "https://cdn.example/");
  EXPECT_EQ(start.game_dir(), "games/7");
  EXPECT_EQ(start.no_input_timeout(), 300u);
  EXPECT_EQ(start.max_player_num(), 1);
  EXPECT_EQ(start.max_user_num(), 4);
  EXPECT_EQ(start.bid(), "jqaxxdmvwdr");
  EXPECT_EQ(start.game_cfg_md5(), "0123abcd");
  EXPECT_EQ(start.config_file(), "<set/>");
  EXPECT_EQ(start.game_config().image_width(), 1920u);
  EXPECT_EQ(start.game_config().image_height(), 1080u);
  EXPECT_EQ(start.game_config().graphics_quality(), "high");
  EXPECT_EQ(start.game_config().start_app_param(), "-windowed");
  // Presence is checked apart from the value, because an unset field would also read as 0.
  EXPECT_TRUE(start.game_config().has_window_mode());
  EXPECT_EQ(start.game_config().window_mode(), 0);
  EXPECT_EQ(start.client_mode(), 0);
  EXPECT_TRUE(start.has_is_pooling());
  EXPECT_FALSE(start.is_pooling());
  EXPECT_EQ(start.service_info().cid(), 9001u);
  EXPECT_EQ(start.service_info().gs_id(), 0x11u);
  EXPECT_EQ(start.rtc_spec().signal_ws_port(), 8443);
  EXPECT_EQ(start.orientation(), 2);
  EXPECT_EQ(start.client_type(), 6);
  EXPECT_EQ(start.archive_spec().downloadspec().md5(), "feed");
  // These fields must stay unset, not merely empty; a getter alone would return a default and hide
  // the difference.
  EXPECT_FALSE(start.has_op_token());
  EXPECT_FALSE(start.has_game_resolution());
  EXPECT_FALSE(start.has_remote_config());

  const nux::StreamingEncode& encode = start.streaming_encode();
  ASSERT_EQ(encode.video_encode_variably_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const nux::VideoEncodeVariably& entry = encode.video_encode_variably(i);
    // The format keeps its number across the two enum types: 1 for the first entry, 2 for the
    // second.
    EXPECT_EQ(entry.enc_format(), i + 1);
    EXPECT_EQ(entry.image_width(), 1280u + i);
    EXPECT_EQ(entry.image_height(), 720u + i);
    EXPECT_EQ(entry.video_bit_rate(), 4000u + i);
    EXPECT_EQ(entry.video_max_bit_rate(), 8000u + i);
    EXPECT_EQ(entry.video_min_bit_rate(), 1000u + i);
    EXPECT_EQ(entry.video_fps(), 60u - i);
    ExpectQps(entry.minqp(), 10 + i, "min");
    ExpectQps(entry.maxqp(), 40 + i, "max");
    EXPECT_TRUE(entry.support_hardware_decode());
  }
  const nux::VideoEncodeStably& stable = encode.video_encode_stably();
  // The stable block's size limit is a constant: the order asks for 1920 x 1080 and its specs for
  // about 1280 x 720, yet the limit stays 3840 x 2160.
  EXPECT_EQ(stable.max_width(), 3840u);
  EXPECT_EQ(stable.max_height(), 2160u);
  EXPECT_EQ(stable.video_gop(), 0u);
  EXPECT_EQ(stable.frame_interval_p(), 1u);
  EXPECT_EQ(stable.bitrate_ctl(), 1);
  EXPECT_TRUE(stable.enable_aq());
  // Both switches must be written explicitly as false, so each check needs presence as well as the
  // value.
  EXPECT_TRUE(stable.has_enable_ltr() && !stable.enable_ltr());
  EXPECT_TRUE(stable.has_enable_intra_refresh() && !stable.enable_intra_refresh());
  ExpectQps(stable.initial_rcqp(), 25, "initial, from the first spec");
  EXPECT_EQ(encode.audio_encode().audio_codec_type(), 2);
  EXPECT_EQ(encode.audio_encode().audio_bit_rate(), 128000u);
  EXPECT_EQ(encode.audio_encode().audio_sample_rate(), 48000u);
}

// An empty order still gets the constant part of the stable block. Only what is derived from a
// spec is missing: there are no variable entries, and without a first spec the initial QP stays
// unset instead of becoming 0.
TEST(StartOrderConversion, NoEncodeSpecLeavesNoVariableEntriesAndNoInitialQp) {
  const nux::GSMStartGame start = zg::BuildGSMStartGame(q9::StartAppStream(), 1);
  EXPECT_EQ(start.streaming_encode().video_encode_variably_size(), 0);
  EXPECT_EQ(start.streaming_encode().video_encode_stably().max_width(), 3840u);
  EXPECT_FALSE(start.streaming_encode().video_encode_stably().has_initial_rcqp());
}

// Only the front of the list decides. A touch pad followed by a gamepad gives the touch screen,
// and a keyboard followed by a gamepad gives keyboard and mouse; a gamepad counts only when it
// comes first.
TEST(StartOrderConversion, InputDeviceFromTheFirstSupportedDevice) {
  struct Case {
    std::vector<q9::USBDeviceType> devices;
    nux::InputDevice expected;
  };
  const Case cases[] = {
      {{}, nux::KEYBOARDANDMOUSE},
      {{q9::GAMEPAD}, nux::XBOX360CONTROLLER},
      {{q9::TOUCHPAD, q9::GAMEPAD}, nux::TOUCHSCREEN},
      {{q9::KEYBOARD, q9::GAMEPAD}, nux::KEYBOARDANDMOUSE},
      {{q9::MOUSE}, nux::KEYBOARDANDMOUSE},
  };
  for (const Case& test : cases) {
    q9::StartAppStream order;
    for (q9::USBDeviceType device : test.devices) order.mutable_start_app_spec()->add_support_device_list(device);
    EXPECT_EQ(zg::BuildGSMStartGame(order, 1).input_device(), test.expected) << test.devices.size();
  }
}

}  // namespace
