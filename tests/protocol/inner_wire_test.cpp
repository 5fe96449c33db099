// Defaults, wire form and unknown-field handling of the messages between
// the core and the game proxy, and of the in-game business protocol.
#include <gtest/gtest.h>

#include <string>

#include "GSINNER.pb.h"
#include "IGA_IGP.pb.h"
#include "schema_set_wire.h"

namespace {

using namespace NUX::PROTOCOLS;
using zeb_schema_test::Bytes;
using zeb_schema_test::Hex;
using zeb_schema_test::ProtobufLogCapture;

// A failed parse is recorded as a non-fatal failure with the input in hex, and the message is
// returned anyway, so a caller's later checks may report follow-on failures.
template <typename M>
M Parsed(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes)) << Hex(bytes);
  return m;
}

// `wire` must hold exactly one field that M cannot store. The field-count assertion has to come
// before `field(0)`, which would be read out of range on an empty set. A fatal failure here
// returns from this helper, not from the calling test. The last check shows that the kept field is
// written back with the same bytes.
template <typename M>
void ExpectUnknownRoundTrip(const std::string& wire, int field_number) {
  SCOPED_TRACE(Hex(wire));
  auto m = Parsed<M>(wire);
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), field_number);
  EXPECT_EQ(Hex(m.SerializeAsString()), Hex(wire));
}

// A proto2 enum field without an explicit default reads its first declared value, so a message
// that never set `err_code` reads -1, not 0. Code that needs to tell "absent" from "failed" must
// ask `has_err_code()`.
TEST(GsInnerDefaults, NegativeFirstEnumValuesAreTheDefaults) {
  VideoDeviceDispatchMsg dispatch;
  EXPECT_FALSE(dispatch.has_err_code());
  EXPECT_EQ(dispatch.err_code(), VideoDeviceDispatchMsg::ERROR_NO_DEVICE_LEFT);
  EXPECT_EQ(dispatch.err_code(), -1);
  dispatch.set_err_code(VideoDeviceDispatchMsg::ERROR_NO_ERR);
  // Clear has to put back the declared default -1; zeroing the storage would leave the field
  // reading as another number.
  dispatch.Clear();
  EXPECT_EQ(dispatch.err_code(), -1);

  SetVideoStreamChannel_R answer;
  EXPECT_EQ(answer.return_code(), SetVideoStreamChannel_R::RETURN_CODE_FAILED);
  EXPECT_EQ(answer.enc_format(), Q9::PROTOCOLS::STREAM_ENC_FORMAT_NONE);
  EXPECT_EQ(IGAOutputLog().type(), IGAOutputLog::TEXT_LOG);

  // -1 travels as a ten-byte varint.
  answer.set_stream_idx(0);
  // Setting a field to its default value still marks it present, so it is written. Key 10 is field
  // 2 as a varint, and -1 is sign-extended to 64 bits: nine FF bytes of seven set bits each, then
  // 01 for the last bit.
  answer.set_return_code(SetVideoStreamChannel_R::RETURN_CODE_FAILED);
  EXPECT_EQ(Hex(answer.SerializeAsString()), "08 00 10 FF FF FF FF FF FF FF FF FF 01");
  auto back = Parsed<SetVideoStreamChannel_R>(answer.SerializeAsString());
  EXPECT_TRUE(back.has_return_code());
  EXPECT_EQ(back.return_code(), -1);
}

// Numbers outside the enum are kept aside with their field number and never reach the typed
// accessor. The long second input is -2, next to the declared -1, and 18 02 is field 3 with the
// value 2. The closing checks show what a reader sees then: the field is absent and reads -1.
TEST(GsInnerDefaults, UndeclaredEnumNumbersStayUnknown) {
  ExpectUnknownRoundTrip<VideoDeviceDispatchMsg>(Bytes("08 01"), 1);
  ExpectUnknownRoundTrip<VideoDeviceDispatchMsg>(Bytes("08 FE FF FF FF FF FF FF FF FF 01"), 1);
  ExpectUnknownRoundTrip<IGAOutputLog>(Bytes("18 02"), 3);
  ExpectUnknownRoundTrip<SetVideoStreamChannel_R>(Bytes("10 01"), 2);
  ExpectUnknownRoundTrip<SetVideoStreamChannel_R>(Bytes("20 09"), 4);
  ExpectUnknownRoundTrip<EncodedVideoStream>(Bytes("10 07"), 2);
  EXPECT_FALSE(Parsed<VideoDeviceDispatchMsg>(Bytes("08 01")).has_err_code());
  EXPECT_EQ(Parsed<VideoDeviceDispatchMsg>(Bytes("08 01")).err_code(), -1);
}

// These switches are on unless the sender says otherwise, so turning one off must put an explicit
// false on the wire. 08 00 is field 1 and 50 00 is field 10, both zero; dropping zeros would make
// the receiver read true again.
TEST(GsInnerDefaults, WebSettingsDefaultToTrueAndClearRestoresThem) {
  GSCfgWebInfo info;
  EXPECT_TRUE(info.client_can_swap_pos());
  EXPECT_TRUE(info.quit_when_no_player());
  EXPECT_TRUE(info.is_download_save());
  EXPECT_TRUE(info.is_upload_save());
  EXPECT_FALSE(info.has_client_can_swap_pos());
  EXPECT_FALSE(info.disable_no_op_check());
  EXPECT_FALSE(info.owner_can_kick());
  EXPECT_EQ(info.disconnect_wait_ms(), 0u);
  EXPECT_EQ(info.SerializeAsString(), "");

  info.set_client_can_swap_pos(false);
  info.set_is_upload_save(false);
  EXPECT_EQ(Hex(info.SerializeAsString()), "08 00 50 00");
  info.Clear();
  EXPECT_TRUE(info.client_can_swap_pos());
  EXPECT_TRUE(info.is_upload_save());

  // A bundle's absent sub-record reads the default instance with its defaults.
  GsOnlineInfos bundle;
  EXPECT_TRUE(bundle.gs_cfg_web_info().quit_when_no_player());
  EXPECT_FALSE(bundle.has_gs_cfg_web_info());
}

// A one-byte key holds field numbers up to 15. Field 200 with a length gives 200 * 8 + 2 = 1602,
// which splits into 42 with the continuation bit (C2) and 0C. Field 201 as a varint gives 1608,
// hence C8 0C.
TEST(GsInnerWire, HighFieldNumbersTakeTwoByteKeys) {
  SetVideoStreamChannel set;
  set.set_proxy_stream_ip("a");
  set.set_proxy_stream_port(1);
  EXPECT_EQ(Hex(set.SerializeAsString()), "C2 0C 01 61 C8 0C 01");
  SetVideoStreamChannel_R answer;
  answer.set_proxy_stream_url("b");
  EXPECT_EQ(Hex(answer.SerializeAsString()), "C2 0C 01 62");
}

// `frame_data` is built with an explicit length because its first byte is zero and a C string
// would end there. Key 71 is field 14 as a fixed 64-bit value, so the timestamp appears low byte
// first, 08 down to 01, and takes eight bytes whatever its size.
TEST(GsInnerWire, EncodedFrameGoldenBytes) {
  EncodedVideoStream frame;
  frame.set_stream_index(1);
  frame.set_stream_enc_type(STREAM_TYPE_HARDWARE);
  frame.set_is_key_frame(true);
  frame.set_frame_data(std::string("\x00\x00\x00\x01", 4));
  frame.set_frame_type(1);
  frame.set_video_pts(0x0102030405060708ULL);
  EXPECT_EQ(Hex(frame.SerializeAsString()),
            "08 01 10 01 28 01 32 04 00 00 00 01 68 01 71 08 07 06 05 04 03 02 01");
}

// Both entries are six bytes long because `is_pause` is written even when it is false: 28 00 in
// the first, 28 01 in the second.
TEST(GsInnerWire, ChannelListFieldNamedAfterItsType) {
  GetVideoStreamChannels_R list;
  for (uint32_t idx : {1u, 2u}) {
    SetVideoStreamChannel* entry = list.add_setvideostreamchannel();
    entry->set_stream_idx(idx);
    entry->set_inc_ref_num(1);
    entry->set_is_pause(idx == 2);
  }
  EXPECT_EQ(Hex(list.SerializeAsString()), "0A 06 08 01 18 01 28 00 0A 06 08 02 18 01 28 01");
  auto back = Parsed<GetVideoStreamChannels_R>(list.SerializeAsString());
  ASSERT_EQ(back.setvideostreamchannel_size(), 2);
  EXPECT_TRUE(back.setvideostreamchannel(1).is_pause());
  EXPECT_EQ(GetVideoStreamChannels_R::descriptor()->field(0)->message_type(),
            SetVideoStreamChannel::descriptor());
}

TEST(GsInnerWire, EmbeddedRecordsOfOtherSchemasKeepTheirWireForm) {
  // A simulated click carries a whole input operation as field 1.
  GameDeal deal;
  // Lengths nest from the inside out: the operation is 08 20 10 02, four bytes; with its own key
  // and length and the interval 10 32 (50 ms) the click is eight bytes.
  auto* op = deal.mutable_sim_click()->mutable_input_op();
  op->set_input_op(OneInputOPData::OP_KEY_VK_SPACE);
  op->set_input_state(OneInputOPData::OP_STATE_DOWN);
  deal.mutable_sim_click()->set_interval_ms(50);
  EXPECT_EQ(Hex(deal.SerializeAsString()), "0A 08 0A 04 08 20 10 02 10 32");

  // The in-game wrapper carries the same records as the core's messages.
  IGPToIGA wrapper;
  // The client package is set first but written last, since fields go out by number: the input
  // check is field 6 (key 32) and the client package is field 13 (key 6A). Its four payload bytes
  // equal the whole serialized GameToClientInner.
  wrapper.mutable_msg_to_client_pkg()->set_game_to_client("hi");
  wrapper.mutable_no_input_check()->set_no_input_check_sec(30);
  GameToClientInner inner;
  inner.set_game_to_client("hi");
  EXPECT_EQ(Hex(inner.SerializeAsString()), "0A 02 68 69");
  EXPECT_EQ(Hex(wrapper.SerializeAsString()), "32 02 08 1E 6A 04 0A 02 68 69");
}

// Key 60 is field 12 as a single varint, and 62 is the same field as one packed block. A reader
// accepts both forms, but the writer follows the schema and repeats the key. 300 is 2 * 128 + 44,
// written as AC 02.
TEST(IgaIgpWire, ResetXinputIsWrittenUnpackedAndReadPacked) {
  IGPToIGA m;
  m.add_reset_xinput(1);
  m.add_reset_xinput(300);
  EXPECT_EQ(Hex(m.SerializeAsString()), "60 01 60 AC 02");
  auto packed = Parsed<IGPToIGA>(Bytes("62 03 01 AC 02"));
  ASSERT_EQ(packed.reset_xinput_size(), 2);
  EXPECT_EQ(packed.reset_xinput(1), 300u);
  EXPECT_EQ(Hex(packed.SerializeAsString()), "60 01 60 AC 02");
}

// The default is the first declared value, yet 0 is not a declared number, so an explicit 08 00
// ends up unknown, just like 5. Both then read as SV_START_RECORD, which a caller can tell from a
// real start only through `has_sv_notify_type()`. Number 4 is declared and parses normally.
TEST(IgaIgpWire, NotifyTypeDefaultsToTheFirstValueAndKeepsUnknownNumbers) {
  ShortVideoNotify n;
  EXPECT_EQ(n.sv_notify_type(), ShortVideoNotify::SV_START_RECORD);
  EXPECT_FALSE(n.has_sv_notify_type());
  for (const char* wire : {"08 00", "08 05"}) {
    ExpectUnknownRoundTrip<ShortVideoNotify>(Bytes(wire), 1);
    EXPECT_EQ(Parsed<ShortVideoNotify>(Bytes(wire)).sv_notify_type(), ShortVideoNotify::SV_START_RECORD);
  }
  EXPECT_EQ(Parsed<ShortVideoNotify>(Bytes("08 04")).sv_notify_type(), ShortVideoNotify::SV_ABORT);
}

TEST(IgaIgpWire, Proto2StringsPassAnyBytesWithoutALogLine) {
  // The capture must exist before the first message is serialized or parsed, or a log line from
  // those calls would be missed.
  ProtobufLogCapture log;
  // The explicit length keeps the zero byte inside the string; the bytes FF and FE can never occur
  // in valid UTF-8.
  const std::string bad("\xFF\xFE\x00z", 4);
  GameBusinessMsg msg;
  msg.set_uuid(bad);
  msg.set_web_business_id(-1);
  auto back = Parsed<GameBusinessMsg>(msg.SerializeAsString());
  EXPECT_EQ(back.uuid(), bad);
  EXPECT_EQ(back.web_business_id(), -1);
  EXPECT_EQ(back.SerializeAsString(), msg.SerializeAsString());
  IllegalBehaviourNotify notify;
  notify.mutable_modify_display_settings()->set_evidence_file_path(bad);
  EXPECT_EQ(Parsed<IllegalBehaviourNotify>(notify.SerializeAsString())
                .modify_display_settings()
                .evidence_file_path(),
            bad);
  EXPECT_TRUE(ProtobufLogCapture::Lines().empty());
}

// ParseFromArray clears the message first, so the entry added before is gone afterwards. Zero
// bytes are a valid message here, because success also means that no required field is missing.
TEST(IgaIgpWire, EmptyBodyParsesWithEveryFieldAbsent) {
  IGPToIGA m;
  m.add_reset_xinput(1);
  ASSERT_TRUE(m.ParseFromArray("", 0));
  EXPECT_EQ(m.reset_xinput_size(), 0);
  EXPECT_FALSE(m.has_msg_to_gsm());
  EXPECT_EQ(m.ByteSizeLong(), 0u);
}

}  // namespace
