// The media-settings merge and the paused video's I-frame rule.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/SessionTables.h"
#include "protocol_common_old.pb.h"
#include "session/session_test_support.h"

namespace {

using namespace zeb_session18;

// The first test fills the three sources of the merge, calls it once and checks the targets one by
// one; the second drives the handler through pause and resume and counts how often the core is
// told to resume. The numbers within a source differ from each other, so two swapped fields would
// show up, for example 8000 and 1000 for the highest and lowest bit rate. A field added to the
// merge needs a value of its own here and a matching check.
TEST(MergeTable, EveryTargetComesFromItsSource) {
  NUX::PROTOCOLS::VideoEncodeVariably variant;
  variant.set_enc_format(Q9::PROTOCOLS::StreamEncFormat(2));
  variant.set_image_width(1920);
  variant.set_image_height(1080);
  variant.set_video_bit_rate(6000);
  variant.set_video_max_bit_rate(8000);
  variant.set_video_min_bit_rate(1000);
  variant.set_video_fps(60);
  variant.mutable_minqp()->set_qp_intra(11);
  variant.mutable_maxqp()->set_qp_intra(44);
  NUX::PROTOCOLS::VideoEncodeStably stable;
  stable.set_max_width(3840);
  stable.set_max_height(2160);
  stable.set_video_gop(240);
  stable.set_frame_interval_p(2);
  stable.mutable_initial_rcqp()->set_qp_intra(22);
  stable.set_enable_temporal_svc(true);
  stable.set_enable_aq(true);
  stable.set_enable_ltr(true);
  stable.set_ltr_num_frames(4);
  stable.set_enable_intra_refresh(true);
  stable.set_intra_refresh_cnt(5);
  stable.set_intra_refresh_period(6);
  stable.set_vbv_buffer_size(7);
  stable.set_vbv_initial_delay(8);
  stable.set_tuning_level(3);
  stable.set_video_codec_method(9);
  // Set so that the last check means something: without a profile in the source, its absence from
  // the target would prove nothing.
  stable.set_profile(NUX::PROTOCOLS::VideoEncodeStably::HIGH);
  NUX::PROTOCOLS::StreamingAudioEncode audio;
  audio.set_audio_codec_type(NUX::PROTOCOLS::StreamingAudioEncode::OPUS);
  audio.set_audio_sample_rate(48000);
  audio.set_audio_bit_rate(128);

  NUX::PROTOCOLS::MediaSettings out;
  // Both flags start as true so that the false expected below must come from the merge and not
  // from an untouched default.
  out.set_disable_spspps(true);
  out.set_is_separate_spspps(true);
  zg::MergeMediaSettings(out, variant, stable, audio);

  EXPECT_EQ(out.enc_format(), 2);
  EXPECT_EQ(out.image_width(), 1920u);
  EXPECT_EQ(out.image_height(), 1080u);
  EXPECT_EQ(out.video_bit_rate(), 6000u);
  EXPECT_EQ(out.video_max_bit_rate(), 8000u);
  EXPECT_EQ(out.video_min_bit_rate(), 1000u);
  EXPECT_EQ(out.video_fps(), 60u);
  EXPECT_EQ(out.minqp().qp_intra(), 11);
  EXPECT_EQ(out.maxqp().qp_intra(), 44);
  EXPECT_EQ(out.max_width(), 3840u);
  EXPECT_EQ(out.max_height(), 2160u);
  EXPECT_EQ(out.video_gop(), 240u);
  EXPECT_EQ(out.frame_interval_p(), 2u);
  EXPECT_EQ(out.initial_rcqp().qp_intra(), 22);
  EXPECT_TRUE(out.enable_temporal_svc());
  EXPECT_TRUE(out.enable_aq());
  EXPECT_TRUE(out.enable_ltr());
  EXPECT_EQ(out.ltr_num_frames(), 4u);
  EXPECT_TRUE(out.enable_intra_refresh());
  EXPECT_EQ(out.intra_refresh_cnt(), 5u);
  EXPECT_EQ(out.intra_refresh_period(), 6u);
  EXPECT_EQ(out.vbv_buffer_size(), 7u);
  EXPECT_EQ(out.vbv_initial_delay(), 8u);
  EXPECT_EQ(out.tuning_level(), 3u);
  // The name changes on the way: video_codec_method of the stable settings becomes
  // video_codec_type.
  EXPECT_EQ(out.video_codec_type(), 9u);
  // None of the three sources sets this; the merge itself turns it on and the two flags below off.
  EXPECT_TRUE(out.repeat_spspps());
  EXPECT_FALSE(out.disable_spspps());
  EXPECT_FALSE(out.is_separate_spspps());
  // Source and target have separate enums for the codec, so the check is by meaning, OPUS to OPUS.
  EXPECT_EQ(out.audio_codec_type(), NUX::PROTOCOLS::MediaSettings::OPUS);
  EXPECT_EQ(out.audio_sample_rate(), 48000u);
  EXPECT_EQ(out.audio_bit_rate(), 128u);
  EXPECT_FALSE(out.has_profile());  // the stable profile is not copied
}

TEST(VideoPause, AnIFrameRequestWhilePausedIsDroppedUnlessItResumes) {
  SessionRig rig;
  // Every request, the engine's and the player's, takes the resume road.
  rig.handler->RequireIFrame(4, false);
  EXPECT_EQ(rig.core.Count("ResumeIOOutput"), 1u);
  // The count stands at 1 from the request above, so whatever the paused handler lets through
  // shows as a 2.
  rig.handler->PauseIoOutput(4);
  EXPECT_TRUE(rig.handler->IsVideoPaused());
  // While paused, a request with false is dropped: the core is not called and the count stays 1.
  rig.handler->RequireIFrame(4, false);
  EXPECT_EQ(rig.core.Count("ResumeIOOutput"), 1u);
  // With true the same request ends the pause and reaches the core, which makes the count 2.
  rig.handler->RequireIFrame(4, true);
  EXPECT_FALSE(rig.handler->IsVideoPaused());
  EXPECT_EQ(rig.core.Count("ResumeIOOutput"), 2u);
}

}  // namespace
