// Token, credential and key fields of the manager and player-client schemas
// never reach a log line: the set of masked fields of these files, and the
// masking of values deep inside nested and repeated messages.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "GAMEBUSINESS.pb.h"
#include "GSM_GAME.pb.h"
#include "GSM_GS.pb.h"
#include "GSM_GSD.pb.h"
#include "GS_CLIENT.pb.h"
#include "gsm_client_schema_checks.h"
#include "protocol/LogSafeText.h"
#include "protocol_common_old.pb.h"

namespace {

using namespace NUX::PROTOCOLS;
using Zephorama::GAMESERVER::IsCredentialField;
using Zephorama::GAMESERVER::LogSafeMultiLineText;
using Zephorama::GAMESERVER::LogSafeText;

// The two tests look at log masking from both ends: the first asks IsCredentialField about each
// field descriptor of six schema files, the second prints filled messages and searches the text.
// The first finds a field whose classification changed, but it prints nothing. The second proves
// that the printers act on that classification below the top level, in sub-messages and repeated
// entries. A newly masked field therefore needs a line in the expected set, and one at a new kind
// of nesting also needs a sample value.
TEST(GsmClientMasking, EveryTokenCredentialAndKeyFieldIsMasked) {
  std::set<std::string> masked;
  for (const char* file : {"GSM_GS.proto", "GSM_GSD.proto", "GSM_GAME.proto", "GAMEBUSINESS.proto",
                           "protocol_common_old.proto", "GS_CLIENT.proto"}) {
    gsm_client_checks::ForEachField(file, [&](const google::protobuf::FieldDescriptor* f) {
      // Full names keep equally named fields of different messages apart, such as the op_token of
      // ClientOnline and of ClientOffline.
      if (IsCredentialField(*f)) masked.insert(f->full_name());
    });
  }
  const std::string p = "NUX.PROTOCOLS.";
  const std::set<std::string> expected = {
      p + "PlayerBusinessInfo.player_token", p + "PlayerBusinessInfo.login_token",
      p + "PlayerRequest.token",             p + "GSMStartGame.op_token",
      p + "GSMStartStreaming.op_token",      p + "GsmToGame.RecordReceived.oss_key",
      p + "GsmToGame.Settings.oss_key",      p + "MediaSettings.op_token",
      p + "RTCICEServer.credential",         p + "RTCWebrtcSetup.play_token",
      p + "ClientOnline.gsm_token",          p + "ClientOnline.op_token",
      p + "ClientOnline.login_token",        p + "ClientOffline.op_token",
      p + "AVCSwitch.op_token",              p + "HeartBeatUDPC2S.token",
      p + "GamingFix.gaming_fix_token",
  };
  // Equality works both ways: a listed field that is no longer masked fails, and so does an
  // ordinary field that starts to be masked.
  EXPECT_EQ(masked, expected);
}

TEST(GsmClientMasking, NestedAndRepeatedValuesAreHidden) {
  HeartBeat_GS2GSM heartbeat;
  PlayerBusinessInfo* business = heartbeat.add_players()->mutable_player_business_info();
  // The secrets share the prefix S3cret, so one search per text covers them all, while the number
  // tells which one leaked.
  business->set_player_token("S3cret-1");
  business->set_login_token("S3cret-2");
  business->set_player_uid("uid-visible");

  GSMStartStreaming streaming;
  streaming.set_op_token("S3cret-3");
  streaming.mutable_media_settings()->set_op_token("S3cret-4");
  streaming.set_user_id("user-visible");

  ClientOnline record;
  record.set_login_token("S3cret-5");
  record.mutable_avc_switch()->set_op_token("S3cret-6");
  record.set_device_uuid("device-visible");

  RTCWebrtcSetup setup;
  setup.set_play_token("S3cret-7");
  setup.add_ice_servers()->set_credential("S3cret-8");
  setup.mutable_ice_servers(0)->set_user_name("name-visible");
  // This number must stay readable although its name begins like the masked credential beside it.
  setup.mutable_ice_servers(0)->set_credential_type(2);

  GamingFix_R fix;
  fix.mutable_gaming_fix_req()->set_gaming_fix_token("S3cret-9");

  GsmToGame to_game;
  to_game.mutable_settings()->set_oss_key("S3cret-10");

  const google::protobuf::Message* messages[] = {&heartbeat, &streaming, &record, &setup, &fix, &to_game};
  for (const google::protobuf::Message* m : messages) {
    SCOPED_TRACE(m->GetTypeName());
    for (const std::string& text : {LogSafeText(*m), LogSafeMultiLineText(*m)}) {
      EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
      // Without this check, a printer that dropped the field or returned nothing would pass the
      // search above.
      EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
  }
  const std::string shown = LogSafeText(heartbeat) + LogSafeText(streaming) + LogSafeText(record) +
                            LogSafeText(setup);
  for (const char* visible : {"uid-visible", "user-visible", "device-visible", "name-visible",
                              "credential_type: 2"}) {
    EXPECT_NE(shown.find(visible), std::string::npos) << visible;
  }
  // The logged message itself is left untouched.
  EXPECT_EQ(setup.ice_servers(0).credential(), "S3cret-8");
}

}  // namespace
