// Wire form, defaults and unknown-field handling of the input-operation,
// media-packet and driving-data messages, and their twins in the USB-map
// protocol.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZEB_SDK.pb.h"
#include "driver.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "schema_set_wire.h"

namespace {

using namespace NUX::PROTOCOLS;
using zeb_schema_test::Bytes;
using zeb_schema_test::Hex;
using zeb_schema_test::ProtobufLogCapture;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the caller therefore still gets the message, with whatever was read, and the test goes on;
// the failure prints the input as hex.
template <typename M>
M Parsed(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes)) << Hex(bytes);
  return m;
}

// ---- input operations ----------------------------------------------------

TEST(ZebSdkInput, FirstDeclaredEnumValueIsTheDefaultNotZero) {
  OneInputOPData op;
  EXPECT_FALSE(op.has_input_state());
  EXPECT_EQ(op.input_state(), OneInputOPData::OP_STATE_DEFAULT);
  // The raw number is checked beside the name because this enum has no zero value: an unset field
  // must read as 1, and zeroed storage would give a number that the schema does not declare.
  EXPECT_EQ(op.input_state(), 1);
  EXPECT_EQ(op.input_op(), OneInputOPData::OP_KEY_BEGIN);
  op.set_input_state(OneInputOPData::OP_STATE_UP);
  // Clear has to put the default 1 back as well as drop the presence bit.
  op.Clear();
  EXPECT_EQ(op.input_state(), 1);
  EXPECT_FALSE(op.has_input_state());

  XInputMSG x;
  EXPECT_EQ(x.msg_type(), XInputMSG::VIBRATION);
  // Setting a field to its own default still marks it present in proto2, so the has check after
  // Clear tests something that the value alone cannot show.
  x.set_msg_type(XInputMSG::VIBRATION);
  x.Clear();
  EXPECT_EQ(x.msg_type(), 1);
  EXPECT_FALSE(x.has_msg_type());
}

TEST(ZebSdkInput, InputOpHas218NamesFor216NumbersWithTheFirstAliasNamed) {
  const auto* e = OneInputOPData::InputOP_descriptor();
  std::set<int> numbers;
  // The set folds aliases together. 218 names over 216 numbers leave two spare names, which are
  // the HANGUL/KANA and KANJI/HANJA pairs compared below.
  for (int i = 0; i < e->value_count(); ++i) numbers.insert(e->value(i)->number());
  EXPECT_EQ(e->value_count(), 218);
  EXPECT_EQ(numbers.size(), 216u);
  EXPECT_EQ(OneInputOPData::OP_KEY_VK_HANGUL, OneInputOPData::OP_KEY_VK_KANA);
  EXPECT_EQ(OneInputOPData::OP_KEY_VK_KANJI, OneInputOPData::OP_KEY_VK_HANJA);

  // Byte 08 is field 1 as a varint, and 15 and 19 hex are 21 and 25. When two names share a
  // number, the text form prints the one declared first, so swapping the aliases in the schema
  // would change this output.
  auto kana = Parsed<OneInputOPData>(Bytes("08 15"));
  auto hanja = Parsed<OneInputOPData>(Bytes("08 19"));
  EXPECT_EQ(kana.ShortDebugString(), "input_op: OP_KEY_VK_KANA");
  EXPECT_EQ(hanja.ShortDebugString(), "input_op: OP_KEY_VK_HANJA");
}

// Only the numbers travel on the wire, so a renumbered key would break peers even though its name
// still compiles.
TEST(ZebSdkInput, KeyNumbersAreVirtualKeyCodesAndRangesAreMarked) {
  EXPECT_EQ(OneInputOPData::OP_KEY_VK_RETURN, 13);
  EXPECT_EQ(OneInputOPData::OP_KEY_KEY_A, 65);
  EXPECT_EQ(OneInputOPData::OP_KEY_VK_LSHIFT, 160);
  EXPECT_EQ(OneInputOPData::OP_KEY_VK_PACKET, 231);
  EXPECT_EQ(OneInputOPData::OP_MOUSE_BEGIN, 511);
  EXPECT_EQ(OneInputOPData::OP_MOUSE_MOV, 516);
  EXPECT_EQ(OneInputOPData::OP_MOUSE_END, 766);
  EXPECT_EQ(OneInputOPData::OP_GAEMPAD_AXIS_POV0, 783);
  EXPECT_EQ(OneInputOPData::OP_XINPUT_BUTTONS, 1024);
  EXPECT_EQ(OneInputOPData::OP_TOUCH_END, 1250);
  // OP_KEY_VK_PACKET is declared before OP_KEY_VK_PROCESSKEY.
  const auto* e = OneInputOPData::InputOP_descriptor();
  // index() is the position in the declaration, not the number, so this pins the order separately
  // from the values.
  EXPECT_LT(e->FindValueByName("OP_KEY_VK_PACKET")->index(),
            e->FindValueByName("OP_KEY_VK_PROCESSKEY")->index());
}

// Proto2 enums are closed: a number that the schema does not declare is not stored in the field
// but kept among the unknown fields.
TEST(ZebSdkInput, UndeclaredEnumNumbersGoToUnknownFieldsAndComeBack) {
  struct Case {
    const char* wire;
    int field;
    uint64_t number;
  };
  // Tag 08 is input_op and tag 10 is input_state. The varints carry seven bits a byte, low group
  // first: E3 09 is 99 + 9 * 128 = 1251, one past OP_TOUCH_END, and 85 04 is 5 + 4 * 128 = 517,
  // one past OP_MOUSE_MOV. The row "10 00" shows that 0 is not a declared state.
  const Case cases[] = {
      {"08 07", 1, 7},       {"08 0E", 1, 14},   {"08 16", 1, 22},   {"08 3A", 1, 58},
      {"08 5E", 1, 94},      {"08 88 01", 1, 136}, {"08 FF 01", 1, 255}, {"08 85 04", 1, 517},
      {"08 E3 09", 1, 1251}, {"10 00", 2, 0},    {"10 06", 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto op = Parsed<OneInputOPData>(Bytes(c.wire));
    // The field looks unset and its getter gives the default, so a reader can tell an undeclared
    // number from a real default only through the unknown fields.
    EXPECT_FALSE(op.has_input_op());
    EXPECT_FALSE(op.has_input_state());
    EXPECT_EQ(op.input_op(), OneInputOPData::OP_KEY_BEGIN);
    EXPECT_EQ(op.input_state(), OneInputOPData::OP_STATE_DEFAULT);
    const auto& unknown = op.GetReflection()->GetUnknownFields(op);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.field);
    EXPECT_EQ(unknown.field(0).varint(), c.number);
    // Writing the message again gives back the same bytes, so a program that relays it does not
    // lose values it has no name for.
    EXPECT_EQ(Hex(op.SerializeAsString()), Hex(Bytes(c.wire)));
  }
}

TEST(ZebSdkInput, GoldenBytes) {
  InputOPData batch;
  batch.set_op_tick(1);
  // 98 06 is the tag: 24 + 6 * 128 = 792, which is field 99 with wire type 0.
  EXPECT_EQ(Hex(batch.SerializeAsString()), "98 06 01");

  // A wheel turn: negative value as a ten-byte varint, position sub-message.
  OneInputOPData* op = batch.add_op_list();
  op->set_input_op(OneInputOPData::OP_MOUSE_WHEEL);
  // A negative int32 is sign-extended to 64 bits before encoding, which is why this small number
  // takes ten bytes.
  op->set_value(-120);
  op->mutable_pos_cursor()->set_x(4095);
  // 83 04 is 3 + 4 * 128 = 515 for the wheel, 18 opens the value, and 22 03 opens a three-byte
  // position in which FF 1F is 127 + 31 * 128 = 4095.
  EXPECT_EQ(Hex(op->SerializeAsString()),
            "08 83 04 18 88 FF FF FF FF FF FF FF FF 01 22 03 08 FF 1F");
  // op points into the batch, so the values set through it show up here without another add. 13
  // hex is the 19-byte length of the entry. The tick was set first but comes last, since fields
  // are written in order of their number.
  EXPECT_EQ(Hex(batch.SerializeAsString()),
            "0A 13 08 83 04 18 88 FF FF FF FF FF FF FF FF 01 22 03 08 FF 1F 98 06 01");

  IMEStatusNotify notify;
  notify.set_terminal_type(Q9::PROTOCOLS::PC_WEB);
  notify.set_status_type(STATUS_SHOW);
  EXPECT_EQ(Hex(notify.SerializeAsString()), "08 06 10 01");
}

// Each field number of one message, read from its own descriptor, is found
// under the same name and type in its twin.
void ExpectSameFields(const google::protobuf::Descriptor* a, const google::protobuf::Descriptor* b) {
  // A failed ASSERT leaves only this helper, not the test that called it. Equal counts matter
  // because the loop looks one way, from a to b, and would miss an extra field in b.
  ASSERT_EQ(a->field_count(), b->field_count());
  for (int i = 0; i < a->field_count(); ++i) {
    const auto* fa = a->field(i);
    const auto* fb = b->FindFieldByNumber(fa->number());
    ASSERT_NE(fb, nullptr) << fa->full_name();
    EXPECT_EQ(fa->name(), fb->name());
    // type() gives only the kind, such as message or enum, not which one. Nested records therefore
    // need a call of their own.
    EXPECT_EQ(fa->type(), fb->type()) << fa->full_name();
    EXPECT_EQ(fa->label(), fb->label()) << fa->full_name();
  }
}

TEST(ZebSdkTwins, PointerPropertiesEncodeLikeTheUsbMapTouchPointer) {
  ExpectSameFields(OneInputOPData::PointerProperties::descriptor(),
                   Q9::PROTOCOLS::DeviceInputTouchPad::PointerProperties::descriptor());
  OneInputOPData::PointerProperties ours;
  ours.set_id(3);
  ours.set_type(OneInputOPData::PointerProperties::TOOL_TYPE_STYLUS);
  ours.set_pressure(0.5f);
  ours.set_size(1.0f);
  ours.set_touch_major(2.0f);
  ours.set_touch_minor(-2.0f);
  ours.set_x_pos(-10);
  ours.set_y_pos(700);
  ours.set_x_percent(0.25f);
  ours.set_y_percent(0.75f);
  Q9::PROTOCOLS::DeviceInputTouchPad::PointerProperties theirs;
  ASSERT_TRUE(theirs.ParseFromString(ours.SerializeAsString()));
  // This check is needed beside the byte comparison: a field that the twin did not know would be
  // kept as unknown and written back, so the bytes could match all the same.
  EXPECT_TRUE(theirs.GetReflection()->GetUnknownFields(theirs).empty());
  EXPECT_EQ(Hex(theirs.SerializeAsString()), Hex(ours.SerializeAsString()));
  OneInputOPData::PointerProperties back;
  ASSERT_TRUE(back.ParseFromString(theirs.SerializeAsString()));
  EXPECT_EQ(back.ShortDebugString(), ours.ShortDebugString());
}

TEST(ZebSdkTwins, CursorRecordsEncodeLikeTheUsbMapMouseStatus) {
  // The frame, the frame list and the position record are compared one by one because
  // ExpectSameFields does not follow message fields.
  ExpectSameFields(GameCursor::CursorFrame::descriptor(),
                   Q9::PROTOCOLS::DeviceStatusMouse::CursorFrame::descriptor());
  ExpectSameFields(GameCursor::GameCursorFrameData::descriptor(),
                   Q9::PROTOCOLS::DeviceStatusMouse::GameCursorFrameData::descriptor());
  ExpectSameFields(Q9::PROTOCOLS::CoordinatePos::descriptor(), Q9::PROTOCOLS::PosInfo::descriptor());

  GameCursor::GameCursorFrameData ours;
  ours.set_frame_rate(30);
  for (int i = 0; i < 2; ++i) {
    auto* f = ours.add_cursor_frames();
    f->set_step_frame(i + 1);
    // The two rounds give x = 0 and x = -1, so a zero and a negative coordinate are both compared.
    f->mutable_cursor_hot_spot()->set_x(-i);
    f->mutable_cursor_hot_spot()->set_y(7);
    // The explicit length 3 is required: the data starts with a zero byte, and a string built from
    // the bare literal would be empty.
    f->set_frame_data(std::string("\x00\xff\x10", 3));
  }
  Q9::PROTOCOLS::DeviceStatusMouse::GameCursorFrameData theirs;
  theirs.set_frame_rate(30);
  for (int i = 0; i < 2; ++i) {
    auto* f = theirs.add_cursor_frames();
    f->set_step_frame(i + 1);
    f->mutable_cursor_hot_spot()->set_x(-i);
    f->mutable_cursor_hot_spot()->set_y(7);
    f->set_frame_data(std::string("\x00\xff\x10", 3));
  }
  EXPECT_EQ(Hex(ours.SerializeAsString()), Hex(theirs.SerializeAsString()));
}

TEST(ZebSdkTwins, CursorStylesAndInputStatesMatchTheUsbMapEnums) {
  const auto* ours = GameCursor::CursorStyle_descriptor();
  const auto* theirs = Q9::PROTOCOLS::DeviceStatusMouse::CursorStyle_descriptor();
  ASSERT_EQ(ours->value_count(), 19);
  // Equal counts have to be established first, because the loop indexes both enums with the same
  // i.
  ASSERT_EQ(ours->value_count(), theirs->value_count());
  for (int i = 0; i < ours->value_count(); ++i) {
    EXPECT_EQ(ours->value(i)->name(), theirs->value(i)->name());
    EXPECT_EQ(ours->value(i)->number(), theirs->value(i)->number());
  }
  // Same names, one higher: OP_STATE_DEFAULT takes 1 here.
  const auto* states = OneInputOPData::InputState_descriptor();
  const auto* oper = Q9::PROTOCOLS::InputOperState_descriptor();
  ASSERT_EQ(oper->value_count(), 4);
  for (int i = 0; i < oper->value_count(); ++i) {
    const auto* v = states->FindValueByName(oper->value(i)->name());
    ASSERT_NE(v, nullptr) << oper->value(i)->name();
    // Code that converts between the two protocols has to shift by one; a plain cast would turn
    // each state into its neighbour. The lookup starts from the USB-map side, so further states
    // declared only here would pass.
    EXPECT_EQ(v->number(), oper->value(i)->number() + 1);
  }
}

// ---- media packets, cursor, server state ----------------------------------

TEST(ZebSdkMedia, GoldenBytes) {
  struct Case {
    // Held by value because SerializeAsString returns a temporary, while the expected text is a
    // literal and can stay a pointer.
    std::string actual;
    const char* expected;
  };
  GameAudioData one;
  one.add_audio_data("abc");
  GameAudioData two = one;
  // Each repeated element gets its own tag and length, so the second chunk is appended as 0A 02 00
  // 01 and the chunk boundaries survive.
  two.add_audio_data(std::string("\x00\x01", 2));
  StreamDataPacket key;
  key.set_frame_type(StreamDataPacket::KEY);
  StreamDataPacket stamp;
  // Tag 59 is field 11 with wire type 1, a fixed eight-byte little-endian number, so a present
  // timestamp takes nine bytes whatever its value.
  stamp.set_timestamp(1);
  VideoDataPacket tock;
  tock.set_op_tock(1);
  VideoDataPacket slice;
  // Each mutable_ call creates its sub-message and marks it present, so setting one leaf writes
  // the parents too: 12 04 wraps 1A 02, which wraps 20 02, the height.
  slice.mutable_encoder_slice_info()->mutable_rect()->set_height(2);
  const Case cases[] = {
      {one.SerializeAsString(), "0A 03 61 62 63"},
      {two.SerializeAsString(), "0A 03 61 62 63 0A 02 00 01"},
      {StreamDataPacket().SerializeAsString(), ""},
      {key.SerializeAsString(), "30 01"},
      {stamp.SerializeAsString(), "59 01 00 00 00 00 00 00 00"},
      {tock.SerializeAsString(), "98 06 01"},
      {slice.SerializeAsString(), "12 04 1A 02 20 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.actual), c.expected);
}

TEST(ZebSdkMedia, DefaultsOfFreshMessages) {
  GameCursor cursor;
  EXPECT_EQ(cursor.cursor_style(), GameCursor::CURSOR_DEFAULT);
  EXPECT_FALSE(cursor.show_or_hide());
  EXPECT_EQ(VideoDataPacket().video_type(), VideoDataPacket::Texture);
  EXPECT_EQ(StreamDataPacket().frame_type(), StreamDataPacket::NORMAL);
  EXPECT_FALSE(VideoDataPacket().has_video_data());
  // The getter of an unset sub-message returns the type's shared default instance. That object is
  // static, so the reference outlives the temporary packet.
  EXPECT_EQ(&VideoDataPacket().video_data(), &StreamDataPacket::default_instance());
}

TEST(ZebSdkMedia, GameCursorKeepsUndeclaredStylesAndFieldThreeAsUnknown) {
  // cursor_style 32517 (undeclared), then a field 3 the schema leaves out.
  for (const char* wire : {"28 85 FE 01", "28 87 FF 01", "1A 02 AB CD", "18 05"}) {
    // 85 FE 01 is 5 + 126 * 128 + 16384 = 32517. Field 3 is tried with two wire types, 1A as
    // length-delimited and 18 as varint, since an unknown field is kept whatever its form.
    SCOPED_TRACE(wire);
    auto cursor = Parsed<GameCursor>(Bytes(wire));
    EXPECT_FALSE(cursor.has_cursor_style());
    EXPECT_EQ(cursor.cursor_style(), GameCursor::CURSOR_DEFAULT);
    EXPECT_EQ(cursor.GetReflection()->GetUnknownFields(cursor).field_count(), 1);
    EXPECT_EQ(Hex(cursor.SerializeAsString()), Hex(Bytes(wire)));
  }
  // Unknown fields go after the known ones when written again.
  auto mixed = Parsed<GameCursor>(Bytes("1A 01 00 08 01"));
  // The input had field 3 before field 1, so this message does not come back byte for byte; only
  // the content is kept.
  EXPECT_TRUE(mixed.show_or_hide());
  EXPECT_EQ(Hex(mixed.SerializeAsString()), "08 01 1A 01 00");
}

TEST(ZebSdkMedia, ServerStateTypeIsAPlainInt32) {
  // A plain integer accepts any number, so unlike the enum fields above nothing ends up in the
  // unknown fields. The 0 case also shows presence: it is written and read back as set.
  for (int32_t type : {1, 6, 7, 0, -3, 2147483647}) {
    GSStateNotice n;
    n.set_type(type);
    auto back = Parsed<GSStateNotice>(n.SerializeAsString());
    EXPECT_TRUE(back.has_type());
    EXPECT_EQ(back.type(), type);
    EXPECT_TRUE(back.GetReflection()->GetUnknownFields(back).empty());
  }
}

TEST(ZebSdkMedia, Proto2StringsAreNotCheckedForUtf8) {
  // Created before any message work, because it collects only the lines logged during its
  // lifetime.
  ProtobufLogCapture log;
  // C3 opens a two-byte UTF-8 sequence but 28 is no continuation byte, and FF never occurs in
  // UTF-8.
  const std::string bad("\xC3\x28\xFF", 3);
  GSStateNotice n;
  n.set_extinfo(bad);
  const std::string wire = n.SerializeAsString();
  EXPECT_EQ(Hex(wire), "1A 03 C3 28 FF");
  auto back = Parsed<GSStateNotice>(wire);
  EXPECT_EQ(back.extinfo(), bad);
  EXPECT_EQ(back.SerializeAsString(), wire);
  // A check that merely warned would leave the bytes intact and pass the comparisons above, so the
  // log has to be empty too.
  EXPECT_TRUE(ProtobufLogCapture::Lines().empty());
}

// The field cut in two is left to the library (it may read as present with
// partial content); only the fields before it are relied on.
TEST(ZebSdkMedia, CutBodyFailsAndKeepsTheFieldsBeforeTheCut) {
  GSStateNotice n;
  // ParseFromString clears the message first, so this 9 is gone afterwards even though the parse
  // fails.
  n.set_type(9);
  // 10 02 is a complete value field; 1A 05 then promises five bytes and only one follows.
  EXPECT_FALSE(n.ParseFromString(Bytes("10 02 1A 05 61")));
  EXPECT_FALSE(n.has_type());
  EXPECT_EQ(n.value(), 2);
  VideoDataPacket p;
  // 18 07 is complete. 20 80 starts field 4 with a varint byte whose high bit promises another
  // byte, and the input ends there.
  EXPECT_FALSE(p.ParseFromString(Bytes("18 07 20 80")));
  EXPECT_EQ(p.echo_index(), 7u);
  EXPECT_FALSE(p.has_fps());
}

// ---- driving data --------------------------------------------------------

TEST(DriverData, FloatsAreWrittenUnpackedAndReadInBothForms) {
  // Tag 0D is field 1 with wire type 5, and 00 00 80 3F is 1.0 in little-endian order. Unpacked
  // means that the tag is repeated before each float.
  NATIVE::FACEBSDATA face;
  face.add_face_data(1.0f);
  EXPECT_EQ(Hex(face.SerializeAsString()), "0D 00 00 80 3F");
  face.add_face_data(0.5f);
  EXPECT_EQ(Hex(face.SerializeAsString()), "0D 00 00 80 3F 0D 00 00 00 3F");

  struct Case {
    const char* packed;
    const char* unpacked;
  };
  // In the packed form, 0A gives one length for the whole run: 04 is one float, 08 is two. Parsers
  // accept either form for a repeated number, but writing follows the schema, so packed input
  // comes out unpacked.
  const Case face_cases[] = {{"0A 04 00 00 80 3F", "0D 00 00 80 3F"},
                             {"0A 08 00 00 80 3F 00 00 00 3F", "0D 00 00 80 3F 0D 00 00 00 3F"}};
  for (const auto& c : face_cases) {
    EXPECT_EQ(Hex(Parsed<NATIVE::FACEBSDATA>(Bytes(c.packed)).SerializeAsString()), c.unpacked);
  }
  const Case bone_cases[] = {{"12 04 00 00 80 3F", "15 00 00 80 3F"},
                             {"1A 04 00 00 00 3F", "1D 00 00 00 3F"}};
  for (const auto& c : bone_cases) {
    auto bone = Parsed<NATIVE::BONEPOSEDATA>(Bytes(c.packed));
    // The sum shows that the single float landed in one of the two lists and was not dropped or
    // counted twice.
    EXPECT_EQ(bone.bone_data_size() + bone.location_size(), 1);
    EXPECT_EQ(Hex(bone.SerializeAsString()), c.unpacked);
  }
}

TEST(DriverData, RecordDefaultsGoldenBytesAndUnknownEnums) {
  NATIVE::AIDATAFORMAT record;
  EXPECT_EQ(record.data_type(), NATIVE::ENUM_DATATYPE_UNDEFINE);
  EXPECT_EQ(record.driven_data_part(), NATIVE::ENUM_DRIVENDATA_UNDEFINED);
  record.set_timestamp(1);
  EXPECT_EQ(Hex(record.SerializeAsString()), "19 01 00 00 00 00 00 00 00");

  // 3 and 4 are undeclared numbers for fields 1 and 2, so they are kept as unknown fields like the
  // input enums above.
  for (const char* wire : {"08 03", "10 04"}) {
    auto r = Parsed<NATIVE::AIDATAFORMAT>(Bytes(wire));
    EXPECT_FALSE(r.has_data_type());
    EXPECT_FALSE(r.has_driven_data_part());
    EXPECT_EQ(r.GetReflection()->GetUnknownFields(r).field_count(), 1);
    EXPECT_EQ(Hex(r.SerializeAsString()), Hex(Bytes(wire)));
  }

  // The part tag and the present sub-records are independent.
  NATIVE::AIDATAFORMAT mixed;
  // The tag names the face part while only bone data is filled in, and both survive the round
  // trip. A reader therefore learns which record is present from the has_ methods, not from the
  // tag.
  mixed.set_driven_data_part(NATIVE::ENUM_DRIVENDATA_FACEBS);
  mixed.mutable_bone_data()->set_body_halfbody(true);
  auto back = Parsed<NATIVE::AIDATAFORMAT>(mixed.SerializeAsString());
  EXPECT_EQ(back.driven_data_part(), NATIVE::ENUM_DRIVENDATA_FACEBS);
  EXPECT_TRUE(back.has_bone_data());
  EXPECT_FALSE(back.has_face_data());
}

}  // namespace
