// Manager, host-daemon, game-to-manager and game-business schemas: file facts
// and declaration order, declared defaults and the reserved number, presence,
// golden wire bytes, closed enums and unknown fields.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "GAMEBUSINESS.pb.h"
#include "GSM_GAME.pb.h"
#include "GSM_GS.pb.h"
#include "GSM_GSD.pb.h"
#include "gsm_client_schema_checks.h"

namespace {

using namespace NUX::PROTOCOLS;
using namespace gsm_client_checks;

// The tests reach the schemas by two routes: descriptors from the generated pool show what is
// declared, and real messages built, serialised and parsed show how those declarations behave on
// the wire. Most tests are tables whose rows go through one Expect helper, which traces the row so
// that a failure names it. The routes depend on each other: the enum table fixes which numbers
// exist, and the unknown-field table then sends numbers from its gaps. A schema change therefore
// usually touches several tables, not just one.
const char* const kGsmFiles[] = {"GSM_GS.proto", "GSM_GSD.proto", "GSM_GAME.proto",
                                 "GAMEBUSINESS.proto"};

TEST(GsmSchemaFiles, FactsAndDeclarationOrder) {
  // Names are compared as ordered lists, so moving a declaration fails just as removing one does.
  // The two totals also count nested types: GSM_GS.proto lists 37 messages and 6 enums here, so 43
  // and 14 mean six nested messages and eight nested enums.
  const FileFacts files[] = {
      {"GSM_GS.proto",
       {"protocol_common_old.proto", "protocol_common.proto", "zeb_indexer.proto"},
       {"PlayerInfo",          "PlayerBusinessInfo",   "StatsReport",         "HeartBeat_GS2GSM",
        "KickPlayerInfo",      "Kick_GSM2GS",          "GSMAskQuitGS",        "PlayerRequest",
        "PlayerRequest_R",     "ConfigureGS",          "ConfigureGS_R",       "GSMAskSwapPos",
        "GSMAskStartGame",     "GSMAskStartGame_R",    "GSNotifyQuitReason",  "GSNotifyGamePaused",
        "GSMStartGame",        "GSMStartGame_R",       "GSMStartStreaming",   "GSMStartStreaming_R",
        "GSMSetUserInfo",      "GSMSetUserInfo_R",     "AVCSwitchCtrl",       "ControlInfo",
        "AssignControl",       "AssignControl_R",      "QueryControl",        "QueryControl_R",
        "LiveVideoShare",      "LiveVideoShare_R",     "LiveVideoShareStatus", "ScreenShotShare",
        "ScreenShotShare_R",   "ScreenShotShareStatus", "FrameStatistics",    "StatisticsItem",
        "Statistics"},
       {"PlayerStatus", "ClientMode", "ShareActionType", "LiveShareState", "SnapShareState",
        "ScreenShotType"},
       43,
       14},
      {"GSM_GSD.proto", {}, {"GSInfo", "BasicData", "HardwareInfoItem", "HeartBeat_GSD2GSM"}, {}, 6, 0},
      {"GSM_GAME.proto",
       {"protocol_common_old.proto", "GAMEBUSINESS.proto"},
       {"TournamentPlayerRecord", "TournamentTeamRecord", "GameToGsm", "GameBusinessSwitch", "GsmToGame",
        "GSMMsg"},
       {},
       11,
       2},
      {"GAMEBUSINESS.proto",
       {},
       {"GameBusiness", "QueryGameBusiness", "QueryGameBusiness_R", "DoGameBusiness_R"},
       {"GameBusinessType", "GameBusinessIdxForCheat"},
       4,
       4},
  };
  for (const FileFacts& facts : files) ExpectFileFacts(facts);
}

// Every field is optional or repeated; only the listed fields declare a
// default; only GSMStartGame_R reserves a number (1, no name).
TEST(GsmSchemaFiles, LabelsDeclaredDefaultsAndReservedNumbers) {
  // Names are gathered across all four files and compared once at the end, so an added default and
  // a lost one both show up.
  std::set<std::string> with_default;
  for (const char* file : kGsmFiles) {
    ForEachField(file, [&](const google::protobuf::FieldDescriptor* f) {
      EXPECT_FALSE(f->is_required()) << f->full_name();
      EXPECT_FALSE(f->is_packed()) << f->full_name();
      EXPECT_EQ(f->containing_oneof(), nullptr) << f->full_name();
      // True only for a default written in the schema; the implicit zero or first enum value does
      // not count.
      if (f->has_default_value()) with_default.insert(f->full_name());
    });
    const auto* fd = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file);
    for (int i = 0; i < fd->message_type_count(); ++i) {
      ForEachMessage(fd->message_type(i), [](const google::protobuf::Descriptor* m) {
        // This return leaves only the lambda, so the walk goes on with the next message; the
        // skipped type gets its own exact checks after the loop.
        if (m->full_name() == "NUX.PROTOCOLS.GSMStartGame_R") return;
        EXPECT_EQ(m->reserved_range_count(), 0) << m->full_name();
        EXPECT_EQ(m->reserved_name_count(), 0) << m->full_name();
      });
    }
  }
  EXPECT_EQ(with_default, (std::set<std::string>{"NUX.PROTOCOLS.GSMStartStreaming_R.error_code",
                                                 "NUX.PROTOCOLS.PlayerRequest_R.error_code"}));
  const auto* r = GSMStartGame_R::descriptor();
  ASSERT_EQ(r->reserved_range_count(), 1);
  EXPECT_EQ(r->reserved_range(0)->start, 1);
  // The range is half open, so start 1 and end 2 cover the single number 1.
  EXPECT_EQ(r->reserved_range(0)->end, 2);  // exclusive
  EXPECT_EQ(r->reserved_name_count(), 0);
  EXPECT_EQ(r->FindFieldByNumber(1), nullptr);
}

// Value count and first declared value (the default of an absent field),
// and members around the gaps of the numbering.
TEST(GsmSchemaEnums, ValueSetsKeepTheirGaps) {
  // The count alone would miss a renumbered value. Members and non_members therefore sit at the
  // edges of the gaps: for LiveShareState 11 exists and 12 does not, 30 does not and 31 does.
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int values;
    int first;
    std::vector<int> members;
    std::vector<int> non_members;
  };
  // The 20 rows match the enum totals of the file facts, 14 + 0 + 2 + 4, so a new enum needs a row
  // here as well as a higher total there.
  const Case cases[] = {
      {PlayerStatus_descriptor(), 14, 0, {13}, {14}},
      {ClientMode_descriptor(), 2, 0, {1}, {2}},
      {ShareActionType_descriptor(), 3, 0, {99}, {2}},
      {LiveShareState_descriptor(), 15, 0, {11, 31, 32, 99}, {12, 30, 33}},
      {SnapShareState_descriptor(), 8, 0, {4, 33, 34, 99}, {5, 32, 35}},
      {ScreenShotType_descriptor(), 2, 1001, {1002}, {0, 1}},
      {GSMAskStartGame_R_ERR_descriptor(), 9, 0, {8}, {9}},
      {GSNotifyQuitReason_QUIT_REASON_descriptor(), 2, 0, {1}, {2}},
      {GSMStartGame_R_ERR_descriptor(), 44, 0, {16, 21, 22, 31, 46, 51, 59}, {17, 20, 23, 30, 47, 50, 60}},
      {GSMStartStreaming_R_ErrorCode_descriptor(), 10, 0, {9}, {10}},
      {GSMSetUserInfo_R_RetCode_descriptor(), 3, 0, {2}, {3}},
      {PlayerRequest_R_ErrorCode_descriptor(), 11, 0, {4, 6, 11}, {5, 12}},
      {AssignControl_R_ResultCode_descriptor(), 5, 0, {4}, {5}},
      {ConfigureGS_R_ConfigItem_descriptor(), 1, 1, {}, {0, 2}},
      {GameToGsm_Request_descriptor(), 4, 1, {4}, {0, 5}},
      {GsmToGame_Request_descriptor(), 2, 1, {2}, {0, 3}},
      {GameBusinessType_descriptor(), 1, 0, {}, {1}},
      {GameBusinessIdxForCheat_descriptor(), 22, 0, {10, 50, 99, 100, 160}, {11, 49, 101, 161}},
      {QueryGameBusiness_R_QueryGameBusinessErrCode_descriptor(), 6, 0, {400402001, 400402005}, {400402006}},
      {DoGameBusiness_R_GameBusinessErrCode_descriptor(), 15, 0, {400402121, 400402134},
       {400402001, 400402120, 400402135}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    EXPECT_EQ(c.type->value_count(), c.values);
    // In proto2 the default is the value declared first, not the one numbered zero. ScreenShotType
    // starts at 1001, so putting another value in front of it would change what an absent field
    // reads.
    EXPECT_EQ(c.type->value(0)->number(), c.first);
    for (int n : c.members) EXPECT_NE(c.type->FindValueByNumber(n), nullptr) << n;
    for (int n : c.non_members) EXPECT_EQ(c.type->FindValueByNumber(n), nullptr) << n;
  }
  // Names kept exactly as written, misspellings included.
  EXPECT_EQ(DoGameBusiness_R::BYSINESS_TYPE_NOT_EXIST, 400402126);
  // These constants are used by name, so correcting a spelling in the schema would break the build
  // here, even though the wire bytes would stay the same.
  EXPECT_EQ(GSMStartGame_R::GAME_MANAGER_FAILD, 16);
  EXPECT_EQ(GSMStartGame_R::UDS_ACHIVE_INFO_ABSENCE, 32);
  EXPECT_EQ(EACTIONUNKONW, 99);
  EXPECT_EQ(GsmToGame::FINISH_MATCHE_IMMEDIATELY, 1);
}

TEST(GsmSchemaDefaults, AbsentEnumFieldsReadTheirFirstValue) {
  // The rows reading 1 are the ones to watch: their enums have no zero, so code that takes zero
  // for "not set" would be wrong for them. The helper also sets the last declared value and clears
  // the message, which must bring the same number back.
  const EnumDefaultCase cases[] = {
      {"GSMStartGame", "game_mode", 1},      {"GSMStartGame", "input_device", 0},
      {"GSMStartGame", "client_type", 0},    {"GSMStartGame", "client_mode", 0},
      {"GSMAskStartGame", "game_mode", 1},   {"GSMAskStartGame", "lang", 0},
      {"PlayerBusinessInfo", "game_mode", 1}, {"PlayerBusinessInfo", "payment_type", 0},
      {"PlayerRequest", "game_mode", 1},     {"PlayerRequest", "room_type", 0},
      {"PlayerRequest", "player_status", 0}, {"PlayerRequest_R", "error_code", 0},
      {"GSMStartStreaming_R", "error_code", 0}, {"GSMSetUserInfo_R", "code", 0},
      {"AssignControl_R", "code", 0},        {"ConfigureGS_R.Config_R", "config_item", 1},
      {"GameToGsm", "request", 1},           {"GameToGsm", "vs_status", 1},
      {"GsmToGame", "request", 1},           {"QueryGameBusiness_R", "err_code", 0},
      {"DoGameBusiness_R", "err_code", 0},
  };
  for (const EnumDefaultCase& c : cases) ExpectEnumDefault(c);
}

TEST(GsmSchemaDefaults, UnsetSubMessagesReadDefaultInstancesWithoutPresence) {
  GsmToGame to_game;
  // Comparing addresses proves that the getter hands out the shared default instance and creates
  // nothing inside to_game.
  EXPECT_EQ(&to_game.update_tournament(), &GsmToGame_UpdateTournament::default_instance());
  EXPECT_EQ(&to_game.record_received(), &GsmToGame_RecordReceived::default_instance());
  EXPECT_EQ(&to_game.settings(), &GsmToGame_Settings::default_instance());
  EXPECT_FALSE(to_game.has_settings());
  GameToGsm to_gsm;
  EXPECT_EQ(&to_gsm.tournament_record(), &GameToGsm_TournamentRecord::default_instance());
  EXPECT_FALSE(to_gsm.has_update_tournament_result());
  GSMStartGame order;
  // Reading through an unset sub-message is allowed and yields the field default. Only the
  // mutable_ accessor would create it, and the presence checks and zero size below show that this
  // chain did not.
  EXPECT_EQ(order.streaming_encode().video_encode_variably_size(), 0);
  EXPECT_FALSE(order.has_streaming_encode());
  EXPECT_FALSE(order.has_rtc_spec());
  EXPECT_EQ(order.ByteSizeLong(), 0u);
}

// A case builds a message; its serialisation must be exactly `hex`, and the
// bytes must parse back into an equal message that writes them again.
struct WireCase {
  const char* what;
  // The builder returns the base class so that one table can hold many message types, and it runs
  // only when its row is checked.
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* hex;
};

// M is named by the caller, which fixes the parameter type of fill; that is why the rows can pass
// lambdas taking auto&.
template <typename M>
std::unique_ptr<google::protobuf::Message> Built(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

void ExpectWire(const WireCase& c) {
  SCOPED_TRACE(c.what);
  std::unique_ptr<google::protobuf::Message> m = c.build();
  const std::string bytes = Bytes(c.hex);
  // Both sides go through Hex, so the spacing of the literal in the table does not matter.
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(bytes));
  // New() on the built message gives an empty one of the same concrete type, which this function
  // knows only as Message.
  std::unique_ptr<google::protobuf::Message> back(m->New());
  ASSERT_TRUE(back->ParseFromString(bytes));
  // Equals tells an unset field from one set to its default, so a parse that lost an explicit zero
  // would fail here.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *m));
  EXPECT_EQ(Hex(back->SerializeAsString()), Hex(bytes));
}

TEST(GsmSchemaWire, GoldenBytes) {
  // A key is the field number times 8 plus the wire type, written as a varint. Field 200 with wire
  // type 2 gives 1602, which becomes C2 0C; field 201 with wire type 0 gives 1608, which becomes
  // C8 0C. Numbers from 16 up need at least two key bytes.
  const WireCase cases[] = {
      {"fresh PlayerBusinessInfo", [] { return Built<PlayerBusinessInfo>([](auto&) {}); }, ""},
      {"fresh PlayerRequest_R", [] { return Built<PlayerRequest_R>([](auto&) {}); }, ""},
      {"PlayerRequest proxy_mod=x (field 200)",
       [] { return Built<PlayerRequest>([](auto& m) { m.set_proxy_mod("x"); }); }, "C2 0C 01 78"},
      {"PlayerRequest_R proxy_mod_stream_port=1 (field 201)",
       [] { return Built<PlayerRequest_R>([](auto& m) { m.set_proxy_mod_stream_port(1); }); }, "C8 0C 01"},
      {"PlayerRequest_R error_code NO_ERR set explicitly",
       [] { return Built<PlayerRequest_R>([](auto& m) { m.set_error_code(PlayerRequest_R::NO_ERR); }); },
       "08 00"},
      {"HeartBeat_GS2GSM start_ts=1",
       [] { return Built<HeartBeat_GS2GSM>([](auto& m) { m.set_start_ts(1); }); }, "E0 01 01"},
      {"HeartBeat_GS2GSM game_image_width=1",
       [] { return Built<HeartBeat_GS2GSM>([](auto& m) { m.set_game_image_width(1); }); }, "80 01 01"},
      {"HeartBeat_GS2GSM empty stats_report and one empty player",
       [] {
         // Neither sub-message has content, yet each writes a key and a zero length, because
         // creating it already makes it present. 32 is the key of field 6 and EA 01 that of field
         // 29.
         return Built<HeartBeat_GS2GSM>([](auto& m) {
           m.add_players();
           m.mutable_stats_report();
         });
       },
       "32 00 EA 01 00"},
      {"ControlInfo position=-1 takes ten bytes",
       [] { return Built<ControlInfo>([](auto& m) { m.set_position(-1); }); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"QueryControl_R two empty entries",
       [] {
         // Each empty entry still writes 0A 00, so the number of entries survives the trip.
         return Built<QueryControl_R>([](auto& m) {
           m.add_control_infos();
           m.add_control_infos();
         });
       },
       "0A 00 0A 00"},
      {"Kick_GSM2GS one empty entry (field 2)",
       [] { return Built<Kick_GSM2GS>([](auto& m) { m.add_kick_players(); }); }, "12 00"},
      {"KickPlayerInfo hard_kick", [] { return Built<KickPlayerInfo>([](auto& m) { m.set_hard_kick(true); }); },
       "28 01"},
      {"fresh LiveVideoShare_R", [] { return Built<LiveVideoShare_R>([](auto&) {}); }, ""},
      {"LiveVideoShare_R code=0 set explicitly",
       [] { return Built<LiveVideoShare_R>([](auto& m) { m.set_code(0); }); }, "08 00"},
      {"StatisticsItem avg_value=1.0 is a fixed32 float",
       [] { return Built<StatisticsItem>([](auto& m) { m.set_avg_value(1.0f); }); }, "2D 00 00 80 3F"},
      {"StatisticsItem writes details between fields 7 and 9",
       [] {
         // Values are set in a different order from the one expected: field 9 is set first and
         // written last. In 42 02 10 05 the outer key is field 8, two bytes long, and holds field
         // 2 with the value 5.
         return Built<StatisticsItem>([](auto& m) {
           m.set_config_max(3);
           m.add_details()->set_value(5);
           m.set_min_value(2);
         });
       },
       "38 02 42 02 10 05 48 03"},
      {"StatsReport.StatsData timestamp=-1",
       [] { return Built<StatsReport_StatsData>([](auto& m) { m.set_timestamp(-1); }); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"StatsReport.StatsUserData cid=-1 is signed",
       [] { return Built<StatsReport_StatsUserData>([](auto& m) { m.set_cid(-1); }); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"ConfigureGS_R.Config_R set to its only value",
       [] {
         return Built<ConfigureGS_R_Config_R>([](auto& m) {
           // Being the only possible value does not make it implicit: it is written as 08 01, and
           // the false after it as 10 00.
           m.set_config_item(ConfigureGS_R::OUTPUT_STREAM);
           m.set_is_ok(false);
         });
       },
       "08 01 10 00"},
      {"GSMStartGame: explicit zeros and false are written (fields 19, 21, 17)",
       [] {
         // Proto2 tracks presence apart from the value, so a setter called with zero or false
         // still produces bytes. The nested part reads 8A 01 for field 17, 02 for its length, then
         // 28 00 for the window mode.
         return Built<GSMStartGame>([](auto& m) {
           m.set_client_mode(DEFAULT_MODE);
           m.set_is_pooling(false);
           m.mutable_game_config()->set_window_mode(GameConfig::Fix);
           m.set_game_mode(ENUM_GAMEMODE_SINGLE_PLAYER);
         });
       },
       "18 01 8A 01 02 28 00 98 01 00 A8 01 00"},
      {"GSMStartGame fields 35 and 36 take two-byte keys",
       [] {
         // 9A 02 decodes to 282, which is field 35 with wire type 2, and A2 02 to 290, which is
         // field 36. The empty archive_spec keeps its zero length, and cid comes first although it
         // is set last.
         return Built<GSMStartGame>([](auto& m) {
           m.set_config_file("c");
           m.mutable_archive_spec();
           m.set_cid(1);
         });
       },
       "08 01 9A 02 00 A2 02 01 63"},
      {"GSMStartStreaming_R error_code set to its declared default",
       [] {
         return Built<GSMStartStreaming_R>([](auto& m) {
           // A declared default does not suppress an explicit value: 08 00 is written here and
           // would be absent if the setter were not called.
           m.set_error_code(GSMStartStreaming_R::NO_ERR);
           m.set_error_msg("OK.");
         });
       },
       "08 00 12 03 4F 4B 2E"},
      {"GSMSetUserInfo_R code OK always written",
       [] { return Built<GSMSetUserInfo_R>([](auto& m) { m.set_code(GSMSetUserInfo_R::OK); }); }, "08 00"},
      {"GSMAskQuitGS quit_msg is field 2",
       [] { return Built<GSMAskQuitGS>([](auto& m) { m.set_quit_msg("q"); }); }, "12 01 71"},
      {"HeartBeat_GSD2GSM repeated records in list order",
       [] {
         // The repeated fields are written in field-number order, so gpus (4A, field 9) leads
         // although it is added last. Within gs_infos the order of adding holds: id 1, then id 2.
         return Built<HeartBeat_GSD2GSM>([](auto& m) {
           m.add_gs_infos()->set_gs_id(1);
           m.add_gs_infos()->set_gs_id(2);
           m.add_disk_message();
           m.add_hardware_items()->add_detail();
           m.add_gpus()->set_dx_not_ready(true);
         });
       },
       "4A 02 40 01 52 02 08 01 52 02 08 02 5A 00 72 02 3A 00"},
      {"GsmToGame only empty settings (field 9)",
       [] { return Built<GsmToGame>([](auto& m) { m.mutable_settings(); }); }, "4A 00"},
      {"GsmToGame in field-number order",
       [] {
         // The fields are set roughly backwards, while the bytes run through fields 1, 2, 3, 4, 5
         // and 9. The empty second string is kept as 2A 00, so the positions in the list do not
         // shift.
         return Built<GsmToGame>([](auto& m) {
           m.mutable_settings();
           m.add_arena_game_ex_info("a");
           m.add_arena_game_ex_info("");
           m.mutable_record_received();
           m.set_count_down(3);
           m.mutable_update_tournament();
           m.set_request(GsmToGame::CANCEL_COUNTDOWN);
         });
       },
       "08 02 12 00 18 03 22 00 2A 01 61 2A 00 4A 00"},
      {"GameToGsm vs_status VS_HIDE",
       [] { return Built<GameToGsm>([](auto& m) { m.set_vs_status(VS_HIDE); }); }, "28 02"},
      {"GSMMsg carries any bytes",
       [] { return Built<GSMMsg>([](auto& m) { m.set_msg_data(std::string("\x00\xFF\xC0", 3)); }); },
       "0A 03 00 FF C0"},
      {"QueryGameBusiness_R with an empty list writes no list",
       [] {
         // The untouched list leaves no trace, so a receiver cannot tell an empty list from one
         // never filled. The negative position is sign-extended to 64 bits and takes ten bytes.
         return Built<QueryGameBusiness_R>([](auto& m) {
           m.set_business_type(0);
           m.set_apply_pos(-1);
         });
       },
       "08 00 20 FF FF FF FF FF FF FF FF FF 01"},
      {"QueryGameBusiness_R entries in order",
       [] {
         // The first entry is four bytes long, the second three: it has no is_active, but its 160
         // needs two varint bytes, A0 01.
         return Built<QueryGameBusiness_R>([](auto& m) {
           auto* a = m.add_businesses();
           a->set_business_idx(7);
           a->set_is_active(true);
           m.add_businesses()->set_business_idx(160);
         });
       },
       "12 04 08 07 10 01 12 03 08 A0 01"},
      {"DoGameBusiness_R err_code PARTIALLY_SUCCESS",
       [] {
         return Built<DoGameBusiness_R>([](auto& m) {
           // The five bytes after the key decode to 400402134, the highest member listed for this
           // enum in the table of value sets.
           m.set_err_code(DoGameBusiness_R::PARTIALLY_SUCCESS);
         });
       },
       "10 D6 CD F6 BE 01"},
  };
  for (const WireCase& c : cases) ExpectWire(c);
}

TEST(GsmSchemaWire, UndeclaredValuesAndNumbersAreKeptAsUnknownFields) {
  // Each body must leave exactly one unknown field, because the helper checks for a count of one.
  // The output can differ from the input in order: 18 00 10 05 comes back as 10 05 18 00, known
  // field first. The last row carries 400402120, just below the error codes that start at
  // 400402121.
  const UnknownCase cases[] = {
      // game_mode 0 is not a GameMode2 value; written back after the known field.
      {"GSMStartGame", 3, "18 00 10 05", "10 05 18 00"},
      // field 24 is a gap of GSMStartGame.
      {"GSMStartGame", 24, "C0 01 07 08 01", "08 01 C0 01 07"},
      // A declared number arriving with the wrong wire type.
      {"GSMStartGame", 2, "12 01 61", "12 01 61"},
      {"GSMAskStartGame", 2, "10 00", "10 00"},
      {"GSMStartGame_R", 1, "08 01 10 02", "10 02 08 01"},
      {"GSMStartStreaming_R", 1, "08 0A", "08 0A"},
      {"GSMSetUserInfo_R", 1, "08 03", "08 03"},
      {"PlayerRequest_R", 1, "08 05 12 01 61", "12 01 61 08 05"},
      {"PlayerRequest_R", 3, "18 0E", "18 0E"},
      {"PlayerRequest", 5, "28 0E", "28 0E"},
      {"PlayerRequest", 9, "48 00", "48 00"},
      {"PlayerRequest", 10, "50 02", "50 02"},
      {"PlayerBusinessInfo", 3, "18 06", "18 06"},
      {"PlayerBusinessInfo", 6, "30 08", "30 08"},
      {"AssignControl_R", 1, "08 05", "08 05"},
      {"Kick_GSM2GS", 1, "08 01 12 00", "12 00 08 01"},
      {"ConfigureGS_R.Config_R", 1, "08 02", "08 02"},
      {"GSNotifyQuitReason", 1, "08 02", "08 02"},
      {"GameToGsm", 1, "08 07", "08 07"},
      {"GameToGsm", 5, "28 03", "28 03"},
      {"GsmToGame", 1, "08 03", "08 03"},
      {"GsmToGame", 7, "3A 00 18 01", "18 01 3A 00"},
      {"QueryGameBusiness_R", 3, "18 01", "18 01"},
      {"DoGameBusiness_R", 2, "10 C8 CD F6 BE 01", "10 C8 CD F6 BE 01"},
  };
  for (const UnknownCase& c : cases) ExpectKeptAsUnknown(c);

  // Numbers 6 to 8 of GsmToGame are all free.
  GsmToGame m;
  // Three unknown fields exceed what the table helper accepts, so this body is checked by hand:
  // field 6 holds 1, field 7 is empty, field 8 holds 2. With no known field present, they come
  // back in the order received.
  ASSERT_TRUE(m.ParseFromString(Bytes("30 01 3A 00 40 02")));
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 3);
  EXPECT_EQ(Hex(m.SerializeAsString()), "30 01 3A 00 40 02");
}

TEST(GsmSchemaWire, ParsedUndeclaredEnumValueReadsTheDefault) {
  GSMStartGame order;
  ASSERT_TRUE(order.ParseFromString(Bytes("18 00")));
  // The undeclared 0 went to the unknown fields, so the message reports the field as absent and
  // the getter falls back to 1. The getter alone cannot show that something else was sent.
  EXPECT_FALSE(order.has_game_mode());
  EXPECT_EQ(order.game_mode(), ENUM_GAMEMODE_SINGLE_PLAYER);
  PlayerRequest_R reply;
  // A declared value has to be there first, and the body must be merged, since ParseFromString
  // would clear the message before reading.
  reply.set_error_code(PlayerRequest_R::FAIL);
  // Merging an undeclared value leaves the field in its previous state.
  ASSERT_TRUE(reply.MergeFromString(Bytes("08 05")));
  EXPECT_EQ(reply.error_code(), PlayerRequest_R::FAIL);
  // Field 1 now appears twice, the known 1 before the preserved 5. A reader that declares 5 would
  // take the last one.
  EXPECT_EQ(Hex(reply.SerializeAsString()), "08 01 08 05");
}

TEST(GsmSchemaWire, TextThatIsNotUtf8PassesUnchangedAndUnlogged) {
  // The capture must exist before the first serialisation or parse, otherwise a line logged by
  // these would escape the final check.
  LibraryLogCapture log;
  // The length is given explicitly, so the string holds exactly these three bytes.
  const std::string bad("\xFF\xFE\xC0", 3);
  GSMStartGame order;
  order.set_user_id(bad);
  order.set_config_file(bad);
  DoGameBusiness_R result;
  result.set_web_msg(bad);
  result.set_combine_business_result_json(bad);
  GsmToGame to_game;
  to_game.add_arena_game_ex_info(bad);
  to_game.mutable_settings()->set_oss_key(bad);
  // The element type is spelled out because the three addresses have different types and nothing
  // could be deduced from them.
  for (google::protobuf::Message* m : std::initializer_list<google::protobuf::Message*>{&order, &result, &to_game}) {
    const std::string bytes = m->SerializeAsString();
    std::unique_ptr<google::protobuf::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(bytes)) << m->GetTypeName();
    EXPECT_EQ(back->SerializeAsString(), bytes);
  }
  // Equal bytes alone do not show what a getter returns, so one field is also read back directly.
  GSMStartGame back;
  ASSERT_TRUE(back.ParseFromString(order.SerializeAsString()));
  EXPECT_EQ(back.user_id(), bad);
  EXPECT_TRUE(LibraryLogCapture::Lines().empty());
}

TEST(GsmSchemaWire, TruncatedBodyFailsAfterTheFieldsBeforeTheCut) {
  GSMStartGame order;
  // cid = 7, then user_id announced with 5 bytes of which 2 arrive.
  EXPECT_FALSE(order.ParseFromString(Bytes("08 07 42 05 61 62")));
  // A failed parse does not roll back: cid was complete before the cut and stays set. Callers must
  // rely on the returned result, not on whether fields are present.
  EXPECT_TRUE(order.has_cid());
  EXPECT_EQ(order.cid(), 7);
  GSMStartGame empty;
  // Zero bytes are a valid body, since no field is required; the result is a message with nothing
  // set, not a failure.
  EXPECT_TRUE(empty.ParseFromArray("", 0));
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

}  // namespace
