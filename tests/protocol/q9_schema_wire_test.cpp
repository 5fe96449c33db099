// Wire form of the indexer, data-report, SDK, USB-map and common schemas:
// golden bytes, defaults of absent fields, undeclared enum values and unknown
// fields surviving a round trip.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_common.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "zeb_indexer.pb.h"
#include "support/hex.h"
#include "support/parsed_message.h"

namespace {

using namespace Q9::PROTOCOLS;
using zeb_test::Bytes;
using zeb_test::Hex;
using zeb_test::NewMessage;

// Sets a scalar field by name through reflection (data_report's classes are
// reached by full name only, see the registration tests).
void SetField(google::protobuf::Message& m, const std::string& name, double value) {
  // The value comes in as a double so that one table can hold integers and floats; integers beyond
  // 2^53 would lose digits. An unknown name ends this helper with a fatal failure, but the calling
  // test goes on.
  const auto* field = m.GetDescriptor()->FindFieldByName(name);
  ASSERT_NE(field, nullptr) << name;
  const auto* r = m.GetReflection();
  // A reflection setter must match the C++ type of the field exactly, as the library treats a
  // mismatch as a fatal error. Types without a case, such as bool or uint64, end in the failure
  // below and need a case of their own before a table can use them.
  switch (field->cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(&m, field, static_cast<int32_t>(value));
      break;
    case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(&m, field, static_cast<int64_t>(value));
      break;
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&m, field, static_cast<uint32_t>(value));
      break;
    case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(&m, field, static_cast<float>(value));
      break;
    default:
      FAIL() << name << " is not a number field";
  }
}

// Parses `wire` as `full_name`, expects the parse to keep the one listed
// field among the unknown fields, and to write the bytes back unchanged.
void ExpectKeptAsUnknown(const std::string& full_name, const std::string& wire_hex, int field_number) {
  // The trace is needed because a table drives this helper: without it a failure would not tell
  // which row was wrong. The assertions leave the helper only, so the remaining rows still run.
  SCOPED_TRACE(full_name + " " + wire_hex);
  auto m = NewMessage(full_name);
  ASSERT_NE(m, nullptr);
  const std::string wire = Bytes(wire_hex);
  ASSERT_TRUE(m->ParseFromString(wire));
  const auto& unknown = m->GetReflection()->GetUnknownFields(*m);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), field_number);
  // The number may be undeclared or reserved, in which case there is no descriptor to ask. If it
  // is declared, the rejected value must also leave the field absent. Repeated fields are skipped
  // because HasField may not be called on them.
  const auto* declared = m->GetDescriptor()->FindFieldByNumber(field_number);
  if (declared != nullptr && !declared->is_repeated()) {
    EXPECT_FALSE(m->GetReflection()->HasField(*m, declared));
  }
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(wire));
}

// The expected numbers are the first declared values, which often differ from zero: an absent
// `quit_reason` reads 1001, the same as a client-triggered end. Reordering an enum in the schema
// would silently change what receivers read from messages that leave the field out.
TEST(Q9SchemaDefaults, AbsentEnumFieldsReadTheirFirstDeclaredValue) {
  struct Case {
    const char* message;
    const char* field;
    int expected;
  };
  const Case cases[] = {
      {"Q9.PROTOCOLS.StopAppStream", "server_status", 1},
      {"Q9.PROTOCOLS.StopAppStream", "quit_reason", 1001},
      {"Q9.PROTOCOLS.Event_ZEB2IDX", "quit_reason", 1001},
      {"Q9.PROTOCOLS.SessionQuit", "quit_reason", 1001},
      {"Q9.PROTOCOLS.RTCWebrtcSendSDP", "sdp_type", 1},
      {"Q9.PROTOCOLS.RTCWebrtcSendSDP", "code", 0},
      {"Q9.PROTOCOLS.ChannelSelect", "channel_type", 1},
      {"Q9.PROTOCOLS.SendTime", "type", 1},
      {"Q9.PROTOCOLS.TestMsg", "msg_type", 1},
      {"Q9.PROTOCOLS.TestMsg", "type", 1},
      {"Q9.PROTOCOLS.NoticeMSG", "msg_type", 1},
      {"Q9.PROTOCOLS.NoticeMSG", "show_type", 1},
      {"Q9.PROTOCOLS.SendMsg.MsgHeader", "msg_type", 1},
      {"Q9.PROTOCOLS.SendMsg.MsgHeader", "send_to", 1},
      {"Q9.PROTOCOLS.IMENotify", "type", 0},
      {"Q9.PROTOCOLS.DeviceInputKeyboard", "input_state", 1},
      {"Q9.PROTOCOLS.DeviceInputMouse", "input_state", 1},
      {"Q9.PROTOCOLS.DeviceInputGamePad", "input_state", 1},
      {"Q9.PROTOCOLS.DeviceInputTouchPad", "input_op", 1},
      {"Q9.PROTOCOLS.DeviceInputTouchPad", "input_state", 1},
      {"Q9.PROTOCOLS.DeviceStatusMouse", "mouse_draw_mode", 1},
      {"Q9.PROTOCOLS.DeviceStatusSensor", "sensor_type", 1},
      {"Q9.PROTOCOLS.DeviceSensor", "type", 1},
      {"Q9.PROTOCOLS.DeviceOpInputByType", "device_type", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    auto m = NewMessage(c.message);
    ASSERT_NE(m, nullptr);
    // The parse succeeds on zero bytes, so none of these messages has a required field that could
    // be missing.
    ASSERT_TRUE(m->ParseFromString(""));  // an empty body
    const auto* field = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(m->GetReflection()->HasField(*m, field));
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, field), c.expected);
    // Reading the default must not mark the field as present, so the message still serializes to
    // nothing.
    EXPECT_EQ(m->SerializeAsString(), "");
  }
}

TEST(Q9SchemaDefaults, GeneratedAccessorsAgree) {
  StopAppStream stop;
  EXPECT_EQ(stop.server_status(), StopAppStream::Server_STATUS_OFFLINE);
  EXPECT_EQ(stop.quit_reason(), CLIENT_TRIGGERED);
  EXPECT_FALSE(stop.has_archive_upload_spec());
  // Comparing addresses shows that an absent sub-message is not allocated on reading: the accessor
  // returns a reference to the shared default instance. Changing it takes the mutable accessor,
  // which creates the sub-message.
  EXPECT_EQ(&stop.archive_upload_spec(), &ArchiveSpec::default_instance());
  EXPECT_FALSE(stop.has_archive_upload_spec());  // reading never creates it

  DeviceInputKeyboard key;
  EXPECT_EQ(key.input_state(), OP_STATE_DOWN);
  // Both fields are absent, yet `input_op` reads 0 while `input_state` reads as pressed. A handler
  // that skips the presence check would take an empty message for a key press.
  EXPECT_EQ(key.input_op(), 0);
  EXPECT_EQ(SendMsg_MsgHeader().send_to(), SendMsg_MsgHeader::CLIENT);
  EXPECT_EQ(DeviceSensor().type(), GPS);
}

TEST(Q9SchemaWire, UndeclaredEnumNumbersStayUnknownAndSurviveARoundTrip) {
  struct Case {
    const char* message;
    const char* wire;
    int field;
  };
  // A row's first byte is the field number times 8 plus the wire type. In 20 D2 09 that is field 4
  // as a varint, with the value 82 + 9 * 128 = 1234. The last row uses 0D, field 1 as a fixed
  // 32-bit value: the number is declared, but the wire type does not fit, so the parser keeps it
  // as unknown instead of failing.
  const Case cases[] = {
      {"Q9.PROTOCOLS.StopAppStream", "20 D2 09", 4},         // quit_reason 1234
      {"Q9.PROTOCOLS.SessionQuit", "28 D0 0F", 5},           // quit_reason 2000
      {"Q9.PROTOCOLS.DeviceInputTouchPad", "08 07", 1},      // input_op 7
      {"Q9.PROTOCOLS.DeviceInputTouchPad", "10 00", 2},      // input_state 0
      {"Q9.PROTOCOLS.DeviceInputKeyboard", "10 05", 2},      // input_state 5
      {"Q9.PROTOCOLS.DeviceOpInputByType", "08 0A", 1},      // device_type 10
      {"Q9.PROTOCOLS.DeviceSensor", "08 00", 1},             // SensorType 0
      {"Q9.PROTOCOLS.CloudKick", "08 01", 1},                // reason 1
      {"Q9.PROTOCOLS.SendMsg.MsgHeader", "28 04", 5},        // send_to 4
      {"Q9.PROTOCOLS.RTCWebrtcSendSDP", "28 03", 5},         // sdp_type 3
      {"Q9.PROTOCOLS.RTCSpec.WebrtcNetInfo", "08 03", 1},    // candidate_type 3
      {"Q9.PROTOCOLS.StartAppStream", "10 05", 2},           // reserved number 2
      {"Q9.PROTOCOLS.SessionQuit", "10 01", 2},              // reserved number 2
      {"Q9.PROTOCOLS.SessionQuit", "22 01 41", 4},           // reserved number 4
      {"Q9.PROTOCOLS.SendMsg.MsgHeader", "30 01", 6},        // reserved number 6
      {"Q9.PROTOCOLS.DeviceOpOutputByType", "18 05", 3},     // undeclared number 3
      {"Q9.PROTOCOLS.DeviceOpOutputByType", "22 01 41", 4},  // undeclared number 4
      {"Q9.PROTOCOLS.StartAppStream", "0D 01 00 00 00", 1},  // sid with another wire type
  };
  for (const auto& c : cases) ExpectKeptAsUnknown(c.message, c.wire, c.field);
}

// The input has the unknown field first and the output has it last, so the fields survive but the
// bytes are not identical. Comparing or hashing messages by their bytes after a pass through this
// code works only if the unknown fields were already at the end.
TEST(Q9SchemaWire, UnknownFieldsAreWrittenAfterTheKnownOnes) {
  StartAppStream start;
  ASSERT_TRUE(start.ParseFromString(Bytes("10 05 08 01")));
  EXPECT_EQ(start.sid(), 1);
  EXPECT_EQ(Hex(start.SerializeAsString()), "08 01 10 05");

  // The copy must carry the unknown fields too, or a forwarded copy would lose what a newer sender
  // added.
  StartAppStream copy(start);  // copies travel to other threads
  EXPECT_EQ(Hex(copy.SerializeAsString()), "08 01 10 05");
}

TEST(Q9SchemaWire, RepeatedEnumsReadPackedOrNotAndWriteUnpacked) {
  RTCSpec spec;
  // Key 22 is field 4 as one block of two bytes. On writing, the block turns into two separate
  // entries with key 20, the form that readers of either kind accept.
  ASSERT_TRUE(spec.ParseFromString(Bytes("22 02 01 02")));
  ASSERT_EQ(spec.enc_types_order_size(), 2);
  EXPECT_EQ(spec.enc_types_order(1), STREAM_ENC_FORMAT_H265);
  EXPECT_EQ(Hex(spec.SerializeAsString()), "20 01 20 02");

  // Both inputs hold the values 1, 11 and 2, once packed and once with repeated keys, and must
  // give the same result.
  for (const char* wire : {"0A 03 01 0B 02", "08 01 08 0B 08 02"}) {
    SCOPED_TRACE(wire);
    SelectDevices_R devices;
    ASSERT_TRUE(devices.ParseFromString(Bytes(wire)));
    // The undeclared 11 is taken out of the list, so the indexes close up and GAMEPAD moves from
    // the third place to the second. Code must not rely on positions matching those of the sender.
    ASSERT_EQ(devices.support_device_list_size(), 2);
    EXPECT_EQ(devices.support_device_list(0), MOUSE);
    EXPECT_EQ(devices.support_device_list(1), GAMEPAD);
    const auto& unknown = devices.GetReflection()->GetUnknownFields(devices);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).varint(), 11u);
    // The unknown value goes out after the known ones: 1, 11, 2 comes back as 1, 2, 11, even if it
    // arrived inside a packed block.
    EXPECT_EQ(Hex(devices.SerializeAsString()), "08 01 08 02 08 0B");
  }
}

// Key 15 is field 2 as a fixed 32-bit value, repeated for each float with the low byte first, so
// 1.0 is 00 00 80 3F. The packed input carries the same three values behind 12 0C, a block of 12
// bytes, and is written back unpacked.
TEST(Q9SchemaWire, SensorFloatsAreUnpackedOnTheWire) {
  DeviceSensor sensor;
  sensor.set_type(GYROSCOPE);
  for (float v : {1.0f, -2.0f, 0.5f}) sensor.add_input_value_array(v);
  const std::string unpacked = "08 03 15 00 00 80 3F 15 00 00 00 C0 15 00 00 00 3F";
  EXPECT_EQ(Hex(sensor.SerializeAsString()), unpacked);

  DeviceSensor packed;
  ASSERT_TRUE(packed.ParseFromString(Bytes("08 03 12 0C 00 00 80 3F 00 00 00 C0 00 00 00 3F")));
  EXPECT_EQ(Hex(packed.SerializeAsString()), unpacked);

  DeviceSensor broken;
  // A packed block of floats must be a multiple of four bytes long. Five bytes leave one over, and
  // the whole parse fails instead of dropping the rest.
  EXPECT_FALSE(broken.ParseFromString(Bytes("12 05 00 00 80 3F 00")));
}

TEST(Q9SchemaWire, GoldenBytesOfIndexerSdkAndDeviceMessages) {
  EncodeSpec coefficient;
  // Field numbers above 15 need two key bytes: the coefficient is field 21 as a fixed 32-bit
  // value, 21 * 8 + 5 = 173, written AD 01.
  coefficient.set_reso_bitrate_coefficient(1.5f);
  EncodeSpec roi;
  roi.set_disable_roi(true);

  ArchiveSpec archive;
  archive.mutable_downloadspec()->set_md5("ab");

  SessionQuit quit;
  quit.set_reason_msg("abc");
  // The reason is 3001, which is 57 + 23 * 128 and so becomes B9 17. It follows the text because
  // its field number is higher: 5 after 3.
  quit.set_quit_reason(GAME_CRASH);

  CloudKick kick;
  kick.set_reason(CloudKick::SAME_USER_LOGIN);

  IMESelect select;
  select.set_msg_type(IMESelect::RESP);
  // A negative number takes ten bytes on the wire, as it is sign-extended to 64 bits; a small
  // positive code would take one.
  select.set_error_code(-1);

  StatisticReport report;
  // Calling the mutable accessor is enough to make the sub-message present. It is written as key
  // 12 with length 0, which a receiver can tell from no report at all.
  report.mutable_client_report();

  DeviceInputMouse mouse;
  mouse.set_input_op(9);  // int32, not the enum: any number is kept

  IMERequireList empty_list;
  empty_list.set_msg_type(IMERequireList::RESP);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {coefficient.SerializeAsString(), "AD 01 00 00 C0 3F"},
      {roi.SerializeAsString(), "88 01 01"},
      {archive.SerializeAsString(), "2A 04 0A 02 61 62"},
      {quit.SerializeAsString(), "1A 03 61 62 63 28 B9 17"},
      {kick.SerializeAsString(), "08 00"},
      {select.SerializeAsString(), "08 02 18 FF FF FF FF FF FF FF FF FF 01"},
      {report.SerializeAsString(), "12 00"},
      {mouse.SerializeAsString(), "08 09"},
      {empty_list.SerializeAsString(), "08 02"},
  };
  // Pairs of finished strings let messages of different types share one comparison.
  for (const auto& [actual, hex] : expected) EXPECT_EQ(Hex(actual), hex);

  // On reading, the number stays available through the normal accessor. The touch pad's `input_op`
  // is an enum, where an undeclared number such as 7 would be moved to the unknown fields.
  DeviceInputMouse parsed_mouse;
  ASSERT_TRUE(parsed_mouse.ParseFromString(Bytes("08 09")));
  EXPECT_TRUE(parsed_mouse.has_input_op());
  EXPECT_EQ(parsed_mouse.input_op(), 9);
}

TEST(Q9SchemaWire, GoldenBytesOfDataReports) {
  struct Case {
    const char* message;
    std::vector<std::pair<const char*, double>> fields;
    const char* nested;  // a configuration set present with no field, or null
    const char* wire;
  };
  // Field numbers belong to their message: 18 is `loss_rate` in the WebRTC report (90 01) and
  // `encoder_config` in the encoder report (92 01), with the wire type in the low three bits
  // telling the two keys apart. The last two rows show that an empty configuration is still
  // written, with length 0.
  const Case cases[] = {
      {"Q9.PROTOCOLS.DataItemStatisInt", {{"min_value", -1}}, nullptr, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"Q9.PROTOCOLS.DataItemStatisFloat", {{"avg_value", 1.0}}, nullptr, "1D 00 00 80 3F"},
      {"Q9.PROTOCOLS.WebRTCStatisReport", {{"loss_rate", 1}}, nullptr, "90 01 01"},
      {"Q9.PROTOCOLS.EncoderStatisReport", {{"qp_avg", 26}}, nullptr, "80 01 1A"},
      {"Q9.PROTOCOLS.WebRTCStatisReport", {}, "webrtc_config", "8A 01 00"},
      {"Q9.PROTOCOLS.EncoderStatisReport", {}, "encoder_config", "92 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = NewMessage(c.message);
    ASSERT_NE(m, nullptr);
    for (const auto& [name, value] : c.fields) SetField(*m, name, value);
    // The configuration is created through reflection and left empty; its presence alone puts it
    // on the wire.
    if (c.nested) m->GetReflection()->MutableMessage(m.get(), m->GetDescriptor()->FindFieldByName(c.nested));
    EXPECT_EQ(Hex(m->SerializeAsString()), c.wire);
  }

  // The nested configuration is owned by the report, so setting a field through the returned
  // pointer changes the report itself. 52 02 is field 10 with two bytes, and 08 1E inside it is 30
  // frames per second.
  auto capture = NewMessage("Q9.PROTOCOLS.CaptureStatisReport");
  ASSERT_NE(capture, nullptr);
  auto* config = capture->GetReflection()->MutableMessage(
      capture.get(), capture->GetDescriptor()->FindFieldByName("capture_config"));
  SetField(*config, "video_fps", 30);
  EXPECT_EQ(Hex(capture->SerializeAsString()), "52 02 08 1E");

  // The four reports must agree on `sid` as field 1 and `statis_by` as field 4, so the same values
  // give the same bytes for all of them.
  for (const char* report : {"Q9.PROTOCOLS.WebRTCStatisReport", "Q9.PROTOCOLS.EncoderStatisReport",
                             "Q9.PROTOCOLS.CaptureStatisReport", "Q9.PROTOCOLS.FPSLibStatisReport"}) {
    SCOPED_TRACE(report);
    auto m = NewMessage(report);
    ASSERT_NE(m, nullptr);
    SetField(*m, "sid", 1);
    m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("statis_by"), "a");
    EXPECT_EQ(Hex(m->SerializeAsString()), "08 01 22 01 61");
  }
}

TEST(Q9SchemaWire, StringsCarryAnyBytesWithoutALogLine) {
  // The log handler is a plain function pointer, so the lambda cannot capture a local variable; a
  // static one can be used without capture. It outlives the test, hence the clear, which keeps
  // lines of an earlier run in the same process from counting.
  static std::vector<std::string> lines;
  lines.clear();
  auto* previous = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string& text) { lines.push_back(text); });
  const std::string wire = Bytes("1A 03 FF FE 41");
  SessionQuit quit;
  // Results are stored first and checked after the old handler is back. An assertion that left the
  // test early would otherwise keep this handler installed for the tests that follow.
  const bool parsed = quit.ParseFromString(wire);
  const std::string written = quit.SerializeAsString();
  RTCWebrtcSendSDP sdp;
  // C0 80 is an overlong form of the zero character and not valid UTF-8. Setting and writing the
  // field must pass it through unchanged.
  sdp.set_sdp(Bytes("C0 80"));
  const std::string sdp_written = sdp.SerializeAsString();
  google::protobuf::SetLogHandler(previous);

  EXPECT_TRUE(parsed);
  EXPECT_EQ(quit.reason_msg(), Bytes("FF FE 41"));
  EXPECT_EQ(written, wire);
  EXPECT_EQ(Hex(sdp_written), "32 02 C0 80");
  // The message after the check is evaluated only when the check fails, so `front()` is never
  // called on an empty list.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// The control command sits two levels deep, so parsing and copying must both carry nested
// messages. The copy has sub-messages of its own and does not depend on the life of `parsed`.
// Comparing its bytes with the first serialization covers the container id, the command and the
// negative code at once.
TEST(Q9SchemaWire, ControlContainerSurvivesCopyAndReserialisation) {
  StartAppStream start;
  auto* ctl = start.mutable_server_spec()->mutable_ctl_cmd();
  ctl->set_cmd("restart");
  ctl->set_containerid(42);
  ctl->set_code(-5);
  const std::string wire = start.SerializeAsString();

  StartAppStream parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  StartAppStream copy(parsed);
  EXPECT_EQ(copy.SerializeAsString(), wire);
  EXPECT_EQ(copy.server_spec().ctl_cmd().code(), -5);
}

}  // namespace
