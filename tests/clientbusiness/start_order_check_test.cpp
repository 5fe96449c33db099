// The bounds of a start order, on the order the indexer's converted start
// order looks like: each case spoils one field and names the field that must
// be reported.
#include <gtest/gtest.h>

#include <functional>

#include "ClientBusinessHandler/StartOrderCheck.h"
#include "GSM_GS.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace nux = NUX::PROTOCOLS;
using Kind = zg::StartOrderFault::Kind;

// As the core converts an indexer's order: every number set, VBR.
nux::GSMStartGame SoundOrder() {
  nux::GSMStartGame order;
  order.set_cid(4242);
  order.mutable_rtc_spec()->set_signal_ws_port(9001);
  order.mutable_game_config()->set_image_width(1920);
  order.mutable_game_config()->set_image_height(1080);
  auto* encode = order.mutable_streaming_encode();
  // Two entries, so that a case can spoil the second and show that the reported index follows the
  // faulty entry.
  for (int format : {1, 2}) {
    auto* v = encode->add_video_encode_variably();
    v->set_enc_format(Q9::PROTOCOLS::StreamEncFormat(format));
    v->set_image_width(1280);
    v->set_image_height(720);
    v->set_video_fps(60);
    // The rate lies between the minimum and the ceiling set below; cases elsewhere move one of
    // those just past 4000.
    v->set_video_bit_rate(4000);
    v->set_video_max_bit_rate(8000);
    v->set_video_min_bit_rate(0);  // none
    // Comparing the pointers tells the two limits apart: the minimum gets 18 and the maximum 40,
    // the same for intra, P and B.
    for (auto* qp : {v->mutable_minqp(), v->mutable_maxqp()}) {
      qp->set_qp_intra(qp == v->mutable_minqp() ? 18 : 40);
      qp->set_qp_inter_p(qp->qp_intra());
      qp->set_qp_inter_b(qp->qp_intra());
    }
  }
  encode->mutable_video_encode_stably()->set_bitrate_ctl(nux::VBR);
  encode->mutable_video_encode_stably()->mutable_initial_rcqp()->set_qp_intra(26);
  return order;
}

// Refers into the given order, so edits change it in place. The order must already hold two
// encoder entries, as SoundOrder's does.
nux::VideoEncodeVariably& Second(nux::GSMStartGame& order) {
  return *order.mutable_streaming_encode()->mutable_video_encode_variably(1);
}

// The changes pile up on a single order, which must still pass with all of them together.
TEST(StartOrderCheck, ASoundOrderPassesAndLeftOutLimitsMeanNone) {
  EXPECT_FALSE(zg::CheckStartOrder(SoundOrder()).has_value());
  nux::GSMStartGame order = SoundOrder();
  order.clear_rtc_spec();  // no websocket server, not a fault
  order.clear_game_config();
  Second(order).clear_enc_format();  // the streaming start takes H.264
  order.mutable_streaming_encode()->mutable_video_encode_variably(0)->set_enc_format(
      Q9::PROTOCOLS::STREAM_ENC_FORMAT_VP8);  // encoded as H.264
  // Cleared values read as zero. Taken as a real limit, that would lie below the minimum of 18 and
  // be a fault.
  Second(order).mutable_maxqp()->Clear();
  // Equal to the rate of 4000, which is still allowed; 4001 is refused in the next test.
  Second(order).set_video_min_bit_rate(4000);
  // The control mode applies to the whole order, and it is what lets the zero ceiling below pass:
  // under VBR the same zero is a fault.
  order.mutable_streaming_encode()->mutable_video_encode_stably()->set_bitrate_ctl(nux::CBR);
  Second(order).set_video_max_bit_rate(0);  // constant rate takes the rate as its ceiling
  EXPECT_FALSE(zg::CheckStartOrder(order).has_value());
  EXPECT_FALSE(zg::HasPlayerPort(order));
}

TEST(StartOrderCheck, EachFieldOutsideItsBoundsIsNamed) {
  struct Case {
    // The exact path the check must report. Cases that give no kind expect kEncoder, the two game
    // size cases among them.
    std::string field;
    std::function<void(nux::GSMStartGame&)> spoil;
    Kind kind = Kind::kEncoder;
  };
  const std::string v1 = "streaming_encode.video_encode_variably[1].";
  // The cast wraps modulo 2^32, so -1280 arrives as 4294966016 and has to be caught as too large,
  // not as negative.
  const auto minus = [](int value) { return static_cast<std::uint32_t>(value); };  // an indexer's negative number
  // Several cases sit right at a limit set by another field: a ceiling of 3999 is one below the
  // rate of 4000, and a P minimum of 41 is one above the maximum of 40.
  const Case cases[] = {
      {"cid", [](auto& o) { o.set_cid(0); }, Kind::kSessionId},
      {"cid", [](auto& o) { o.set_cid(-5); }, Kind::kSessionId},
      {"rtc_spec.signal_ws_port", [](auto& o) { o.mutable_rtc_spec()->set_signal_ws_port(0); }, Kind::kPlayerPort},
      {"rtc_spec.signal_ws_port", [](auto& o) { o.mutable_rtc_spec()->set_signal_ws_port(-1); }, Kind::kPlayerPort},
      {"rtc_spec.signal_ws_port", [](auto& o) { o.mutable_rtc_spec()->set_signal_ws_port(70000); },
       Kind::kPlayerPort},
      {"game_config.image_width", [](auto& o) { o.mutable_game_config()->set_image_width(100000); }},
      {"game_resolution.render_height", [](auto& o) { o.mutable_game_resolution()->set_render_height(8); }},
      {v1 + "enc_format", [](auto& o) { Second(o).set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE); }},
      {v1 + "enc_format",
       [](auto& o) {
         // Protobuf keeps an enum number it does not know among the unknown fields, and the field
         // itself then reads as unset. An unset format is accepted in the test above, so the check
         // has to look at the unknown fields to tell the two apart.
         Second(o).clear_enc_format();
         Second(o).GetReflection()->MutableUnknownFields(&Second(o))->AddVarint(1, 9);  // unknown codec
       }},
      {v1 + "image_width", [&](auto& o) { Second(o).set_image_width(minus(-1280)); }},
      {v1 + "image_height", [](auto& o) { Second(o).set_image_height(0); }},
      {v1 + "image_height", [](auto& o) { Second(o).clear_image_height(); }},
      {v1 + "video_fps", [](auto& o) { Second(o).set_video_fps(10000); }},
      {v1 + "video_fps", [](auto& o) { Second(o).set_video_fps(0); }},
      {v1 + "video_bit_rate", [](auto& o) { Second(o).set_video_bit_rate(0); }},
      {v1 + "video_bit_rate", [&](auto& o) { Second(o).set_video_bit_rate(minus(-2147483647 - 1)); }},
      {v1 + "video_bit_rate", [](auto& o) { Second(o).set_video_bit_rate(2147483647); }},
      {v1 + "video_max_bit_rate", [](auto& o) { Second(o).set_video_max_bit_rate(0); }},  // VBR needs a ceiling
      {v1 + "video_max_bit_rate", [](auto& o) { Second(o).set_video_max_bit_rate(3999); }},
      {v1 + "video_min_bit_rate", [](auto& o) { Second(o).set_video_min_bit_rate(4001); }},
      {v1 + "minQP.qp_inter_P", [](auto& o) { Second(o).mutable_minqp()->set_qp_inter_p(41); }},
      {v1 + "maxQP.qp_intra", [](auto& o) { Second(o).mutable_maxqp()->set_qp_intra(52); }},
      {v1 + "minQP.qp_inter_B", [](auto& o) { Second(o).mutable_minqp()->set_qp_inter_b(-1); }},
      {"streaming_encode.video_encode_variably", [](auto& o) { o.clear_streaming_encode(); }},
      {"streaming_encode.video_encode_stably.initial_RCQP.qp_intra",
       [](auto& o) {
         o.mutable_streaming_encode()->mutable_video_encode_stably()->mutable_initial_rcqp()->set_qp_intra(99);
       }},
  };
  for (const Case& c : cases) {
    // A new order for each case, so that the spoiled field is its only fault and the reported name
    // is unambiguous.
    nux::GSMStartGame order = SoundOrder();
    c.spoil(order);
    const std::optional<zg::StartOrderFault> fault = zg::CheckStartOrder(order);
    // Stops here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(fault.has_value()) << c.field;
    EXPECT_EQ(fault->field, c.field);
    EXPECT_EQ(fault->kind, c.kind) << c.field;
    // The wording of the value and the bounds is left open; they only have to be filled in.
    EXPECT_FALSE(fault->value.empty());
    EXPECT_FALSE(fault->bounds.empty());
  }
}

}  // namespace
