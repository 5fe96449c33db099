// Shared client/manager records and the game-server/client protocol: file
// facts and declaration order, declared defaults, first-value enum defaults,
// presence, golden wire bytes, closed enums and unknown fields.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "GS_CLIENT.pb.h"
#include "gsm_client_schema_checks.h"
#include "protocol_common_old.pb.h"

namespace {

using namespace NUX::PROTOCOLS;
using namespace gsm_client_checks;
namespace pb = google::protobuf;

// These strings are keys into the generated descriptor pool, so each must match the path the
// .proto file was compiled under. A file added here goes through the label and reservation checks
// only; its expected messages, enums and imports need their own entry in the table of the next
// test.
const char* const kClientFiles[] = {"protocol_common_old.proto", "GS_CLIENT.proto"};

TEST(ClientSchemaFiles, FactsAndDeclarationOrder) {
  const FileFacts files[] = {
      {"protocol_common_old.proto",
       {"protocol_common.proto"},
       {"ServiceInfo", "EncoderQP", "GameConfig", "MediaSettings", "StreamingAudioEncode",
        "VideoEncodeVariably", "VideoEncodeStably", "StreamingEncode", "IGPStatus", "ResultMsg",
        "ClientStatisticReportEx", "VideoStreamChannelCfg", "GameNotifyNeedInput", "PlayerBaseInfo",
        "PlayerStatusInfo", "Volume", "GameResolution", "SendCmd", "SendCmd_R", "GsErrorEvent"},
       {"GSStartMode", "GameStatus", "GameMode", "GameMode2", "TournamentStatus", "MediaDefautParameter",
        "VideoEncodeProfile", "OpeartorBusiness", "GamePayment", "TransmissionProtocol", "InputDevice",
        "ConnectGSResult", "PlayerRole", "TournamentMode", "EncPreset", "BitrateControl", "StreamEncType",
        "OpMappingDevice", "ArenaVSStatus", "PlayerStatusOnGS", "ClientLanguage", "OSShareMode", "RoomType",
        "SendCmdErrCode"},
       20,
       31},
      {"GS_CLIENT.proto",
       {"protocol_common_old.proto", "protocol_common.proto", "sdk_zeb.proto"},
       {"RTCICEServer", "RTCWebrtcSetup", "RTCWebrtcSetup_R", "StreamingEncodeSelect",
        "StreamingEncodeSelect_R", "GSDebugParameters", "GSDebugParameters_R", "CursorData", "GameCursorData",
        "CursorFramInfo", "DynamicCursorDataSingleFrame", "DynamicCursorData", "DefDynamicCursorData",
        "ShowHideCursor", "WebrtcData", "ClientOnline", "ClientOnlineStepStatus", "ClientOnline_R",
        "EncSetting", "ClientOffline", "ClientOffline_R", "Kick", "OwnerKick", "OwnerKick_R", "TestNetDelay",
        "TestNetDelay_R", "ModifyVideoBitrate", "ModifyVideoFps", "GSBufferRate", "AVCSwitch", "InsertCoin",
        "InsertCoin_R", "BroadcastPlayerInfo", "HeartBeatUDPC2S", "ArenaCountdown", "SwapPos", "SwapPos_R",
        "AskForController", "AskForController_R", "GiveupController_R", "AssignController",
        "AssignController_R", "ControllerObtainedNotice", "ControllerRequestNotice", "ControllerDropNotice",
        "ControllerCancelNotice", "BroadcastPlayerChangedNotify", "QueryPlayerStatusList",
        "QueryPlayerStatusList_R", "BroadcastPlayerDoGameBusiness", "ShortVideo", "ShortVideo_R",
        "DoGameBusiness_C2S", "DisconnectWaitTime", "DisconnectWaitTime_R", "GamingFix", "GamingFix_R",
        "GameSDKAction", "GameSDKData"},
       {"WebCommonErr"},
       64,
       27},
  };
  for (const FileFacts& facts : files) ExpectFileFacts(facts);

  // RTCWebrtcSetup declares `option` (7) second.
  const pb::Descriptor* setup = RTCWebrtcSetup::descriptor();
  // Descriptors index fields in the order they are written in the .proto file, so field(1) is the
  // second declaration and not the field with number 1. Moving the declaration breaks this check
  // even though the serialised bytes stay the same, because the writer goes by field number.
  ASSERT_EQ(setup->field_count(), 7);
  EXPECT_EQ(setup->field(1)->name(), "option");
  EXPECT_EQ(setup->field(1)->number(), 7);
}

// Three properties are checked on each visited field. With no required field, a message with
// missing fields still parses. With no packed field, repeated numbers are written with one tag per
// element. With no oneof, setting one field cannot clear another. Fields with a declared default
// are collected and compared as a whole set at the end.
TEST(ClientSchemaFiles, LabelsDeclaredDefaultsAndNoReservations) {
  std::set<std::string> with_default;
  for (const char* file : kClientFiles) {
    ForEachField(file, [&](const pb::FieldDescriptor* f) {
      EXPECT_FALSE(f->is_required()) << f->full_name();
      EXPECT_FALSE(f->is_packed()) << f->full_name();
      EXPECT_EQ(f->containing_oneof(), nullptr) << f->full_name();
      // In proto2 has_default_value is true only when the .proto file spells out a default. An
      // enum field that merely falls back to its first value is not collected here.
      if (f->has_default_value()) with_default.insert(f->full_name());
    });
    const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(file);
    for (int i = 0; i < fd->message_type_count(); ++i) {
      ForEachMessage(fd->message_type(i), [](const pb::Descriptor* m) {
        EXPECT_EQ(m->reserved_range_count(), 0) << m->full_name();
        EXPECT_EQ(m->extension_range_count(), 0) << m->full_name();
      });
    }
  }
  // Comparing whole sets catches a default that was added as well as one that was dropped. The
  // names are fully qualified, so a field of a nested message carries its outer message's name
  // too.
  EXPECT_EQ(with_default, (std::set<std::string>{"NUX.PROTOCOLS.ClientOnline_R.error_code",
                                                 "NUX.PROTOCOLS.BroadcastPlayerInfo.PlayerInfo.player_status"}));
}

// Each row pins an enum by its number of values, its first declared value and samples of numbers
// that are in or out of it. The non-members matter as much as the members: proto2 enums are
// closed, so adding one of those numbers would change how a received message parses.
TEST(ClientSchemaEnums, ValueSetsKeepTheirNumbering) {
  struct Case {
    const pb::EnumDescriptor* type;
    int values;
    // This is the number of the value declared first, which need not be the smallest.
    // MediaDefautParameter starts at 2, and ClientOnline_R_WebVerifyErr starts at -1 although it
    // also holds 0 and -300. An enum field with no declared default reads as this value when it is
    // absent, so reordering an enum changes what readers see.
    int first;
    std::vector<int> members;
    std::vector<int> non_members;
  };
  const Case cases[] = {
      {GSStartMode_descriptor(), 4, 1, {4}, {0}},
      {GameMode_descriptor(), 6, 1, {5, 10}, {0, 6, 9}},
      {GameMode2_descriptor(), 2, 1, {2}, {0}},
      {MediaDefautParameter_descriptor(), 3, 2, {16, 44100}, {0}},
      {PlayerRole_descriptor(), 5, -1, {0, 3}, {4, -2}},
      {OpMappingDevice_descriptor(), 12, 0, {4, 62, 63, 64, 71, 126, 127, 254}, {5, 61, 72, 255}},
      {ArenaVSStatus_descriptor(), 2, 1, {2}, {0, 3}},
      {GamePayment_descriptor(), 8, 0, {7}, {8}},
      {SendCmdErrCode_descriptor(), 8, 0, {6, 90}, {7, 89}},
      {GameConfig_GameWindowMode_descriptor(), 2, 0, {1}, {2}},
      {MediaSettings_AudioCodecType_descriptor(), 4, 0, {3}, {4}},
      {StreamingAudioEncode_AudioCodecType_descriptor(), 3, 0, {2}, {3}},
      {WebCommonErr_descriptor(), 1, 0, {}, {1}},
      {RTCWebrtcSetup_R_Code_descriptor(), 8, 0, {7}, {8}},
      {ClientOnlineStepStatus_OnlineStep_descriptor(), 9, 1, {9}, {0, 10}},
      {ClientOnline_R_ErrorCode_descriptor(), 19, 0, {18}, {19}},
      {ClientOnline_R_WebVerifyErr_descriptor(), 26, -1, {0, -111, -200, -300}, {1, -2, -112, -301}},
      {ClientOffline_OfflineReason_descriptor(), 4, 1, {4}, {0, 5}},
      {ClientOffline_R_RejectReason_descriptor(), 3, 1, {3}, {0, 4}},
      {Kick_KickReason_descriptor(), 18, 1, {12, 16, 18}, {0, 19}},
      {InsertCoin_R_BusinessErr_descriptor(), 12, 0, {-100, -110}, {-1, -111}},
      {BroadcastPlayerInfo_PlayerInfo_PlayerStatus_descriptor(), 4, 0, {3}, {4}},
      {BroadcastPlayerChangedNotify_NotifyType_descriptor(), 6, 0, {5}, {6}},
      {ShortVideo_R_StepNotify_descriptor(), 1, 0, {}, {1}},
      {GamingFix_GamingFixType_descriptor(), 2, 1, {2}, {0, 3}},
      {GamingFix_R_GamingFixRet_descriptor(), 6, 0, {5}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    EXPECT_EQ(c.type->value_count(), c.values);
    EXPECT_EQ(c.type->value(0)->number(), c.first);
    for (int n : c.members) EXPECT_NE(c.type->FindValueByNumber(n), nullptr) << n;
    // FindValueByNumber gives null for an undeclared number. The samples sit at the edges and in
    // the gaps: OpMappingDevice has 4 and 62 but not 5 or 61, so a check of the range alone would
    // not describe it.
    for (int n : c.non_members) EXPECT_EQ(c.type->FindValueByNumber(n), nullptr) << n;
  }
  // Names kept exactly as written, misspellings included.
  EXPECT_EQ(ClientOnline::IGONRE, 0);
  // The enum constants are checked mostly by compiling: a corrected spelling would stop the build
  // here. The field names further down are strings looked up at run time, where a renamed field
  // gives null and fails the expectation instead.
  EXPECT_EQ(BroadcastPlayerChangedNotify::DISSCONNECT, 2);
  EXPECT_EQ(ClientOnline_R::UNKNOW_PAYMENT, -300);
  EXPECT_EQ(ENUM_OPERATOR_BUSINESS_CHINAMOBILE_GAMEPACK, 1);
  EXPECT_EQ(GameConfig::Resize, GameConfig_GameWindowMode_Resize);
  EXPECT_TRUE(EncSetting::descriptor()->FindFieldByName("enc_foramt") != nullptr);
  EXPECT_TRUE(ShortVideo::descriptor()->FindFieldByName("recode_flag") != nullptr);
  EXPECT_TRUE(CursorFramInfo::descriptor()->FindFieldByName("step_totol") != nullptr);
}

// Each row names a message, one of its enum fields and the number read when the field is absent.
// The number is not always zero: player_role reads -1, while game_mode and kick_reason read 1. An
// absent field and one explicitly set to that value read the same, so code that must tell them
// apart has to ask for presence. Nested messages are named with a dot after the outer message.
TEST(ClientSchemaDefaults, AbsentEnumFieldsReadTheirFirstValue) {
  const EnumDefaultCase cases[] = {
      {"PlayerBaseInfo", "player_role", -1},
      {"ClientOnline", "player_role", -1},
      {"ClientOnline", "game_mode", 1},
      {"ClientOnline", "personal_files_flag", 0},
      {"ClientOnline", "client_type", 0},
      {"ClientOnline", "stream_trans_protocol", 0},
      {"ClientOnline", "input_device", 0},
      {"ClientOnline", "lang", 0},
      {"ClientOnline", "room_type", 0},
      {"ClientOnline", "payment_type", 0},
      {"ClientOnlineStepStatus", "onlineStepStatus", 1},
      {"ClientOnline_R", "error_code", 0},
      {"ClientOffline", "offline_reason", 1},
      {"ClientOffline_R", "reject_reason", 1},
      {"AVCSwitch", "cursor_switch", 0},
      {"Kick", "kick_reason", 1},
      {"OwnerKick_R", "err_code", 0},
      {"RTCWebrtcSetup", "option", 0},
      {"RTCWebrtcSetup_R", "encode_format", 0},
      {"StreamingEncodeSelect", "selected_format", 0},
      {"EncSetting", "enc_foramt", 0},
      {"GSDebugParameters", "debug_type", 0},
      {"BroadcastPlayerInfo.PlayerInfo", "player_status", 0},
      {"BroadcastPlayerInfo.PlayerInfo", "player_role", -1},
      {"BroadcastPlayerChangedNotify", "notify_type", 0},
      {"BroadcastPlayerChangedNotify.PlayerInfo", "player_role", -1},
      {"AskForController_R", "ret", 0},
      {"GiveupController_R", "ret", 0},
      {"AssignController_R", "ret", 0},
      {"InsertCoin_R", "error_code", 0},
      {"SwapPos_R", "err", 0},
      {"ShortVideo", "recode_flag", 0},
      {"ShortVideo_R", "step_notify", 0},
      {"DisconnectWaitTime_R", "err", 0},
      {"GamingFix", "gaming_fix_type", 1},
      {"GameConfig", "window_mode", 0},
      {"MediaSettings", "enc_format", 0},
      {"MediaSettings", "bitrate_ctl", 0},
      {"MediaSettings", "profile", 0},
      {"MediaSettings", "enc_preset", 0},
      {"MediaSettings", "audio_codec_type", 0},
      {"VideoEncodeStably", "profile", 0},
      {"StreamingAudioEncode", "audio_codec_type", 0},
      {"VideoStreamChannelCfg", "stream_enc_type", 0},
      {"GameNotifyNeedInput", "focus", 0},
      {"PlayerStatusInfo", "player_status", 0},
      {"IGPStatus", "tournament_mode", 0},
      {"SendCmd_R", "code", 0},
  };
  for (const EnumDefaultCase& c : cases) ExpectEnumDefault(c);
}

TEST(ClientSchemaDefaults, FreshRecordsHaveNothingPresent) {
  ClientOnline record;
  EXPECT_FALSE(record.has_cid());
  EXPECT_EQ(record.cid(), 0);
  EXPECT_EQ(record.game_mode(), ENUM_GAMEMODE_SINGLE_PLAYER_SINGLE_SAVE);
  EXPECT_EQ(record.player_role(), UNKNOWN_ROLE);
  // Comparing addresses shows that the getter of an absent submessage returns the shared default
  // instance and does not create one. The chained read of minqp works the same way, one level
  // deeper.
  EXPECT_EQ(&record.media_settings(), &MediaSettings::default_instance());
  EXPECT_EQ(&record.media_settings().minqp(), &EncoderQP::default_instance());
  // This has to come after the reads above, since it proves that reading a submessage leaves it
  // absent. Calling mutable_media_settings would have marked it present.
  EXPECT_FALSE(record.has_media_settings());
  ClientStatisticReportEx report;
  EXPECT_EQ(report.ByteSizeLong(), 0u);
  EXPECT_EQ(report.ShortDebugString(), "");
  StreamingEncodeSelect_R empty;
  // Zero bytes are a valid message because no field is required, and the result has nothing set.
  EXPECT_TRUE(empty.ParseFromArray("", 0));
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  RTCWebrtcSetup setup;
  // Tag 08 is field 1 as a varint, so only sid arrives. The option field still reads Offer, its
  // first value, while has_option stays false.
  ASSERT_TRUE(setup.ParseFromString(Bytes("08 05")));
  EXPECT_EQ(setup.sid(), 5);
  EXPECT_FALSE(setup.has_option());
  EXPECT_EQ(setup.option(), RTCWebrtcSetup::Offer);
  EXPECT_EQ(setup.ice_servers_size(), 0);
  EXPECT_EQ(setup.public_ips_size(), 0);
}

// One golden-bytes case. The build function runs inside ExpectWire, so each case starts from a
// fresh message. The hex pointer does not own its text: where it comes from c_str(), the string
// behind it must outlive the table, which is why the computed strings are named statics and not
// temporaries.
struct WireCase {
  const char* what;
  std::function<std::unique_ptr<pb::Message>()> build;
  const char* hex;
};

// The message type must be given explicitly, since it cannot be deduced from a lambda passed as
// std::function. Callers can then write auto& for the parameter. The result is handed over as the
// base class so that one table can mix message types.
template <typename M>
std::unique_ptr<pb::Message> Built(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

// The built message writes exactly `hex`; those bytes parse back into an
// equal message that writes them again.
void ExpectWire(const WireCase& c) {
  SCOPED_TRACE(c.what);
  std::unique_ptr<pb::Message> m = c.build();
  const std::string bytes = Bytes(c.hex);
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(bytes));
  // New makes an empty message of the same concrete type, and the unique_ptr takes ownership of
  // it.
  std::unique_ptr<pb::Message> back(m->New());
  // A failed ASSERT returns from this helper only, so the remaining comparisons of this case are
  // skipped while the caller's loop goes on to the next one.
  ASSERT_TRUE(back->ParseFromString(bytes));
  // Equals treats a field explicitly set to its default as different from an absent one, so
  // presence has to survive the round trip too.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m));
  EXPECT_EQ(Hex(back->SerializeAsString()), Hex(bytes));
}

// The varint of -1 for int32 and enum fields. Negative values are sign-extended to 64 bits before
// encoding, so they take ten bytes: nine bytes of FF carry 63 one bits and the final 01 carries
// the last.
const char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";

std::string Tagged(const char* tag, const char* rest) { return std::string(tag) + " " + rest; }

TEST(ClientSchemaWire, CommonRecordsGoldenBytes) {
  // Tag 20 is field 4 as a varint (4 * 8 + 0 = 32). The value equals the field's default, yet it
  // is written because it was set explicitly.
  static const std::string ten_byte_role = Tagged("20", kMinusOne);
  const WireCase cases[] = {
      {"ClientStatisticReportEx proxy_mod_info is field 200",
       [] { return Built<ClientStatisticReportEx>([](auto& m) { m.set_proxy_mod_info(""); }); }, "C2 0C 00"},
      {"PlayerBaseInfo player_role UNKNOWN_ROLE set explicitly",
       [] { return Built<PlayerBaseInfo>([](auto& m) { m.set_player_role(UNKNOWN_ROLE); }); },
       ten_byte_role.c_str()},
      {"PlayerStatusInfo numbers 9 and 18",
       [] {
         return Built<PlayerStatusInfo>([](auto& m) {
           // The image height is field 18 and the bit rate is field 9, so the value set second is
           // written first: 48 02 and then 90 01 01. From field 16 on the tag needs two bytes,
           // here 18 * 8 = 144 as 90 01.
           m.set_user_set_image_height(1);
           m.set_user_set_bit_rate(2);
         });
       },
       "48 02 90 01 01"},
      {"VideoStreamChannelCfg WK_RPosY is field 26",
       [] { return Built<VideoStreamChannelCfg>([](auto& m) { m.set_wk_rposy(1); }); }, "D0 01 01"},
      {"MediaSettings enc_format H265 and an empty minQP",
       [] {
         return Built<MediaSettings>([](auto& m) {
           // Calling the mutable accessor is enough to make the submessage present. It is written
           // as field 26 with length zero, D2 01 00. The explicit zero bit rate is likewise
           // written, as 20 00.
           m.mutable_minqp();
           m.set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265);
           m.set_video_bit_rate(0);
         });
       },
       "20 00 90 01 02 D2 01 00"},
      {"StreamingEncode keeps offer order",
       [] {
         return Built<StreamingEncode>([](auto& m) {
           // Entries of a repeated field keep the order in which they were added, so H265 (2) is
           // written before H264 (1). Swapping these two calls would change both the bytes and the
           // order the receiver reads.
           m.add_video_encode_variably()->set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265);
           m.add_video_encode_variably()->set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
           m.mutable_audio_encode()->set_audio_codec_type(StreamingAudioEncode::OPUS);
           m.mutable_video_encode_stably()->set_bitrate_ctl(VBR);
         });
       },
       "0A 02 08 02 0A 02 08 01 12 02 28 01 1A 02 08 02"},
      {"SendCmd_R code 90 with the request",
       [] {
         return Built<SendCmd_R>([](auto& m) {
           m.set_code(CMD_TRANS_ERR_UNKNOWN);
           m.mutable_request()->set_txid("t");
         });
       },
       "08 5A 1A 03 12 01 74"},
  };
  for (const WireCase& c : cases) ExpectWire(c);
}

TEST(ClientSchemaWire, ClientProtocolGoldenBytes) {
  // The nested message takes 11 bytes, 0B: one for the tag of x and ten for -1. A negative
  // coordinate is what makes the length this large.
  static const std::string hot_spot = Tagged("0A 0B 08", kMinusOne);
  static const std::string account = Tagged("08", kMinusOne);
  static const std::string assign_index = Tagged("10", kMinusOne);
  static const std::string drop_index = Tagged("18", kMinusOne);
  const WireCase cases[] = {
      {"RTCWebrtcSetup in field-number order",
       [] {
         return Built<RTCWebrtcSetup>([](auto& m) {
           // The setters run from the highest field number to the lowest, but the output runs from
           // 1 to 8. This shows that neither call order nor declaration order, where option comes
           // second, affects the bytes.
           m.mutable_service_info();
           m.set_option(RTCWebrtcSetup::Answer);
           m.add_public_ips("p");
           m.add_ice_servers();
           m.set_play_token("t");
           m.set_sdp("a");
           m.set_sid(1);
         });
       },
       "08 01 1A 01 61 22 01 74 2A 00 32 01 70 38 02 42 00"},
      {"GameCursorData with an empty cursor_data",
       [] { return Built<GameCursorData>([](auto& m) { m.mutable_cursor_data(); }); }, "12 00"},
      {"CursorData hot spot x=-1", [] {
         return Built<CursorData>([](auto& m) { m.mutable_cursor_hot_spot()->set_x(-1); });
       },
       hot_spot.c_str()},
      {"CursorData image bytes are not text",
       [] { return Built<CursorData>([](auto& m) { m.set_bm_mask_info(std::string("\x00\xFF", 2)); }); },
       "12 02 00 FF"},
      {"fresh ShowHideCursor", [] { return Built<ShowHideCursor>([](auto&) {}); }, ""},
      {"ShowHideCursor show=false set explicitly",
       [] { return Built<ShowHideCursor>([](auto& m) { m.set_show(false); }); }, "08 00"},
      {"ClientOnline numbers 17, 25, 100 and 200",
       [] {
         return Built<ClientOnline>([](auto& m) {
           // Tags for high numbers grow with the number: field 17 is 88 01, field 25 is C8 01,
           // field 100 is A2 06 and field 200 is C2 0C. The cid of 0 appears as 88 01 00 because
           // it was set.
           m.set_proxy_mod("x");
           m.mutable_webrtc_data();
           m.set_player_role(HOST);
           m.set_cid(0);
         });
       },
       "88 01 00 C8 01 02 A2 06 00 C2 0C 01 78"},
      {"ClientOnline_R double video_fps",
       [] {
         return Built<ClientOnline_R>([](auto& m) {
           m.set_error_code(ClientOnline_R::ONLINE_INFO);
           // A double is written as eight little-endian bytes, so 30.0 ends in 3E 40. Tag 31 is
           // field 6 with the fixed64 wire type, and with its value it fills the nested length of
           // 9.
           m.mutable_media_settings()->set_video_fps(30.0);
         });
       },
       "08 03 1A 09 31 00 00 00 00 00 00 3E 40"},
      {"fresh Kick", [] { return Built<Kick>([](auto&) {}); }, ""},
      {"Kick built by the agent",
       [] { return Built<Kick>([](auto& m) { m.set_kick_reason(Kick::ILLEGAL_BEHAVIOUR_MODIFY_DISPLAY); }); },
       "08 10"},
      {"Kick REQUIRED with gsm_kick_reason",
       [] {
         return Built<Kick>([](auto& m) {
           m.set_gsm_kick_reason(7);
           // REQUIRED is 1, which is also what an absent kick_reason reads as. A fresh Kick writes
           // no bytes at all, so only presence shows that the reason was really given.
           m.set_kick_reason(Kick::REQUIRED);
         });
       },
       "08 01 10 07"},
      {"OwnerKick accountID=-1", [] { return Built<OwnerKick>([](auto& m) { m.set_accountid(-1); }); },
       account.c_str()},
      {"ModifyVideoFps is a double (fixed64)",
       [] { return Built<ModifyVideoFps>([](auto& m) { m.set_new_video_fps(1.0); }); },
       "09 00 00 00 00 00 00 F0 3F"},
      {"InsertCoin_R business_err_code=-100",
       [] { return Built<InsertCoin_R>([](auto& m) { m.set_business_err_code(InsertCoin_R::INVALID_QUEST); }); },
       "40 9C FF FF FF FF FF FF FF FF 01"},
      {"fresh BroadcastPlayerInfo", [] { return Built<BroadcastPlayerInfo>([](auto&) {}); }, ""},
      {"BroadcastPlayerInfo player and spectator entries",
       [] {
         return Built<BroadcastPlayerInfo>([](auto& m) {
           // The spectator is added first but is written second, because its list is field 2 and
           // the player list is field 1. The roles encode as OBSERVER 1 and PLAYER 0, and the
           // zeros of the player entry are kept.
           auto* spectator = m.add_spectator_info_list();
           spectator->set_player_index(4);
           spectator->set_player_role(OBSERVER);
           auto* player = m.add_player_info_list();
           player->set_player_index(0);
           player->set_player_role(PLAYER);
         });
       },
       "0A 04 08 00 48 00 12 04 08 04 48 01"},
      {"QueryPlayerStatusList account ids unpacked",
       [] {
         return Built<QueryPlayerStatusList>([](auto& m) {
           m.add_account_id(1);
           m.add_account_id(2);
         });
       },
       "10 01 10 02"},
      {"AskForController_R with an empty request",
       [] { return Built<AskForController_R>([](auto& m) { m.mutable_request(); }); }, "1A 00"},
      {"AssignController_R with an empty request",
       [] { return Built<AssignController_R>([](auto& m) { m.mutable_request(); }); }, "1A 00"},
      {"AssignController input_index=-1",
       [] { return Built<AssignController>([](auto& m) { m.set_input_index(-1); }); }, assign_index.c_str()},
      {"ControllerDropNotice input_index=-1",
       [] { return Built<ControllerDropNotice>([](auto& m) { m.set_input_index(-1); }); }, drop_index.c_str()},
      {"BroadcastPlayerDoGameBusiness web_business_id from -1",
       [] {
         return Built<BroadcastPlayerDoGameBusiness>([](auto& m) {
           // The field is unsigned, so -1 becomes 4294967295 and is not sign-extended. It takes
           // five bytes, FF FF FF FF 0F, where an int32 field would take ten.
           m.set_web_business_id(static_cast<uint32_t>(int32_t{-1}));
         });
       },
       "08 FF FF FF FF 0F"},
      {"GamingFix_R gaming_fix_ret outside its enum",
       [] { return Built<GamingFix_R>([](auto& m) { m.set_gaming_fix_ret(4294967295u); }); },
       "10 FF FF FF FF 0F"},
      {"GamingFix save ids are uint64",
       [] {
         return Built<GamingFix>([](auto& m) {
           // This value does not fit in 32 bits, so a narrower field would lose it. Five bytes of
           // 80 skip 35 zero bits, and the final 20 sets bit 5 of the next group, which is bit 40.
           m.set_save_id(uint64_t{1} << 40);
           m.set_gaming_fix_type(GamingFix::CHANGE_SAVE_FILES);
         });
       },
       "08 02 20 80 80 80 80 80 20"},
  };
  for (const WireCase& c : cases) ExpectWire(c);

  BroadcastPlayerDoGameBusiness broadcast;
  broadcast.set_web_business_id(static_cast<uint32_t>(int32_t{-1}));
  EXPECT_EQ(broadcast.web_business_id(), 4294967295u);
  EXPECT_FALSE(broadcast.has_status_data());
}

// In proto2 an enum number that is not declared is moved to the unknown fields: the typed field
// looks absent, but the number is still written back. Unknown fields follow the known ones, so a
// Kick read from 08 13 10 00 is written as 10 00 08 13, because 19 is not a kick reason.
TEST(ClientSchemaWire, UndeclaredValuesAndNumbersAreKeptAsUnknownFields) {
  static const std::string role_minus_two = "20 FE FF FF FF FF FF FF FF FF 01";
  const UnknownCase cases[] = {
      {"Kick", 1, "08 00", "08 00"},
      {"Kick", 1, "08 13 10 00", "10 00 08 13"},
      {"PlayerBaseInfo", 4, role_minus_two.c_str(), role_minus_two.c_str()},
      {"ClientOnline", 14, "70 00", "70 00"},
      {"ClientOnline", 25, "C8 01 04", "C8 01 04"},
      {"ClientOnlineStepStatus", 1, "08 00", "08 00"},
      {"ClientOnline_R", 1, "08 13", "08 13"},
      {"ClientOffline", 2, "10 00", "10 00"},
      {"ClientOffline_R", 2, "10 04", "10 04"},
      {"AVCSwitch", 1, "08 02", "08 02"},
      {"AskForController_R", 1, "08 05", "08 05"},
      {"GiveupController_R", 1, "08 04", "08 04"},
      {"AssignController_R", 1, "08 04", "08 04"},
      {"GamingFix", 1, "08 00", "08 00"},
      {"GamingFix", 1, "08 03", "08 03"},
      {"ShortVideo_R", 5, "28 01", "28 01"},
      {"BroadcastPlayerInfo.PlayerInfo", 2, "10 04", "10 04"},
      {"StreamingEncodeSelect", 1, "08 04", "08 04"},
      {"StreamingEncodeSelect_R", 1, "08 01", "08 01"},
      {"ClientStatisticReportEx", 19, "98 01 01", "98 01 01"},
      {"MediaSettings", 10, "50 04", "50 04"},
      // The offer's audio codec enumeration has no RAW (3).
      {"StreamingAudioEncode", 1, "08 03", "08 03"},
      {"GameConfig", 5, "28 02", "28 02"},
      {"SendCmd_R", 1, "08 07", "08 07"},
  };
  for (const UnknownCase& c : cases) ExpectKeptAsUnknown(c);

  // An int32 declared beside an enumeration keeps any value in the field.
  RTCWebrtcSetup_R reply;
  // Hex 63 is 99, outside the 0 to 7 of the reply's Code enum. Because the field itself is an
  // int32, the value stays readable and nothing goes to the unknown fields. Changing the field's
  // type to the enum would break this.
  ASSERT_TRUE(reply.ParseFromString(Bytes("08 63")));
  EXPECT_TRUE(reply.has_code());
  EXPECT_EQ(reply.code(), 99);
  EXPECT_EQ(reply.GetReflection()->GetUnknownFields(reply).field_count(), 0);
}

TEST(ClientSchemaWire, RepeatedFieldsAndTwinMessages) {
  // The packed form of the unpacked repeated int64 is accepted too.
  QueryPlayerStatusList query;
  // Tag 12 is field 2 with a length, followed by 1 and 2 in a single block. Parsers accept both
  // forms, but writing always uses the declared one, so the bytes come back with a tag for each
  // element.
  ASSERT_TRUE(query.ParseFromString(Bytes("12 02 01 02")));
  ASSERT_EQ(query.account_id_size(), 2);
  EXPECT_EQ(query.account_id(1), 2);
  EXPECT_EQ(Hex(query.SerializeAsString()), "10 01 10 02");

  DynamicCursorData dynamic;
  for (uint32_t step = 1; step <= 2; ++step) {
    DynamicCursorDataSingleFrame* frame = dynamic.add_cursor_frames();
    frame->mutable_frame_info()->set_step_frame(step);
    // The explicit length is needed because the data begins with a zero byte; without it the
    // string would be empty.
    frame->mutable_cursor_data()->set_cursor_bmp(std::string("\x00\x80", 2));
  }
  DefDynamicCursorData twin;
  // The wire format carries field numbers and wire types but no message name, so one type can read
  // the other's bytes. This holds only as long as both declare matching fields, and a change to
  // one of the two must be made to the other.
  ASSERT_TRUE(twin.ParseFromString(dynamic.SerializeAsString()));
  ASSERT_EQ(twin.cursor_frames_size(), 2);
  EXPECT_EQ(twin.cursor_frames(1).frame_info().step_frame(), 2u);
  EXPECT_EQ(twin.SerializeAsString(), dynamic.SerializeAsString());
  DynamicCursorData back;
  ASSERT_TRUE(back.ParseFromString(twin.SerializeAsString()));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(back, dynamic));
}

TEST(ClientSchemaWire, TextThatIsNotUtf8PassesUnchangedAndUnlogged) {
  // The capture is created before any message is serialised or parsed and lives to the end of the
  // test, so that a library complaint about the text would be counted by the final check.
  LibraryLogCapture log;
  // The length of 4 is given because the third byte is zero, which would otherwise end the string
  // early.
  const std::string bad("\xFF\xFE\x00\xC0", 4);
  ClientOnline record;
  record.set_user_id(bad);
  record.set_player_nickname(bad);
  GameSDKAction action;
  action.set_sdk_action(bad);
  SendCmd command;
  command.set_data(bad);
  for (pb::Message* m : std::initializer_list<pb::Message*>{&record, &action, &command}) {
    const std::string bytes = m->SerializeAsString();
    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(bytes)) << m->GetTypeName();
    EXPECT_EQ(back->SerializeAsString(), bytes);
  }
  GameSDKAction back;
  ASSERT_TRUE(back.ParseFromString(action.SerializeAsString()));
  // Equal bytes alone would also result if the text had landed in the unknown fields. Reading it
  // through the getter shows that it reached the real field.
  EXPECT_EQ(back.sdk_action(), bad);
  EXPECT_TRUE(LibraryLogCapture::Lines().empty());
}

}  // namespace
