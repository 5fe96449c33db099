// Log text of protocol messages: credential values are masked, wherever the
// message nests them, and nothing else changes.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/LogSafeText.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "zeb_indexer.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using namespace Q9::PROTOCOLS;

// The search resumes one position after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The tests look for quoted masks and fixed markers, where this makes no
// difference.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The seven credential values all contain the marker "s3cr3t", so one search finds any leak, and
// the number at the end tells which field leaked. The user name, the MD5, the bucket and the sid
// carry no marker and must stay readable. A credential added here also raises the mask count that
// the test expects.
StartAppStream StartWithEveryCredential() {
  StartAppStream start;
  start.set_sid(77);
  auto* net = start.mutable_rtc_spec()->mutable_rtc_net_info();
  net->set_user_name("turn-user");
  net->set_credential("ice-s3cr3t-1");
  auto* download = start.mutable_archive_spec()->mutable_downloadspec();
  download->set_md5("d41d8c");
  download->set_zippass("zip-s3cr3t-2");
  auto* upload = start.mutable_archive_spec()->mutable_uploadspec();
  upload->set_archivepassword("arch-s3cr3t-3");
  upload->set_archivetoken("arch-s3cr3t-4");
  auto* oss = upload->mutable_ossspec();
  oss->set_bucket("saves");
  oss->set_accesskeyid("key-id-s3cr3t-5");
  oss->set_secretaccesskey("key-s3cr3t-6");
  oss->set_sessiontoken("session-s3cr3t-7");
  return start;
}

TEST(LogSafeText, MasksEveryNestedCredentialAndKeepsTheRest) {
  const StartAppStream start = StartWithEveryCredential();
  const std::string original = start.SerializeAsString();

  // The one-line and the multi-line form must mask alike, so both go through the same checks.
  for (const std::string& text : {zg::LogSafeText(start), zg::LogSafeMultiLineText(start)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    // Searching for the marker alone would also pass if the fields were dropped from the text.
    // Seven quoted masks show that the credentials are still listed, with only their values
    // replaced.
    EXPECT_EQ(Count(text, "\"***\""), 7u);
    for (const char* kept : {"sid: 77", "turn-user", "d41d8c", "bucket: \"saves\""}) {
      EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
  }
  EXPECT_EQ(zg::LogSafeText(start).find('\n'), std::string::npos);
  EXPECT_EQ(start.SerializeAsString(), original);  // the logged message is untouched
}

// The exact text pins the order as well: fields are printed by field number, not in the order they
// were set, which is why `error_code` comes last although it was set first. A message without a
// token gets no mask, so the log still shows whether one was sent. A one-character token two
// levels down is masked like a long one.
TEST(LogSafeText, MasksPlayTokensAndLeavesAbsentFieldsAbsent) {
  StartAppStream_R result;
  result.set_error_code(0);
  result.set_err_msg("ok");
  result.set_play_token("tok-123");
  EXPECT_EQ(zg::LogSafeText(result), "err_msg: \"ok\" play_token: \"***\" error_code: 0");

  RTCWebrtcAskOffer ask;
  ask.set_sid(5);
  EXPECT_EQ(zg::LogSafeText(ask), "sid: 5");

  StopAppStream stop;
  stop.mutable_archive_upload_spec()->mutable_uploadspec()->set_archivetoken("t");
  stop.set_msg("bye");
  EXPECT_EQ(zg::LogSafeText(stop),
            "msg: \"bye\" archive_upload_spec { uploadSpec { archiveToken: \"***\" } }");
}

// The test compares in both directions: a credential field that loses its mask and an ordinary
// field that gains one both change the set. Adding a credential to one of these schemas therefore
// means extending the expected names too.
TEST(LogSafeText, MasksExactlyTheCredentialFieldsOfTheseSchemas) {
  std::set<std::string> masked;
  std::vector<const google::protobuf::Descriptor*> pending;
  for (const char* file : {"zeb_indexer.proto", "data_report.proto", "sdk_zeb.proto", "sdk_zeb_usb_map.proto",
                           "protocol_common.proto"}) {
    const auto* fd = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    for (int i = 0; i < fd->message_type_count(); ++i) pending.push_back(fd->message_type(i));
  }
  // An explicit stack walks the message types. Nested types are pushed when their parent is taken
  // off, so `RTCSpec.WebrtcNetInfo` is reached although the file lists only `RTCSpec` at its top
  // level. The order of the walk does not matter, as the names end up in a set.
  while (!pending.empty()) {
    const auto* type = pending.back();
    pending.pop_back();
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
    for (int i = 0; i < type->field_count(); ++i) {
      if (zg::IsCredentialField(*type->field(i))) masked.insert(type->field(i)->full_name());
    }
  }
  const std::set<std::string> expected = {
      "Q9.PROTOCOLS.OssSpec.accessKeyID",
      "Q9.PROTOCOLS.OssSpec.secretAccessKey",
      "Q9.PROTOCOLS.OssSpec.sessionToken",
      "Q9.PROTOCOLS.UploadSpec.archivePassword",
      "Q9.PROTOCOLS.UploadSpec.archiveToken",
      "Q9.PROTOCOLS.DownloadSpec.zipPass",
      "Q9.PROTOCOLS.RTCSpec.WebrtcNetInfo.credential",
      "Q9.PROTOCOLS.StartAppStream_R.play_token",
      "Q9.PROTOCOLS.RequireToken_R.play_token",
      "Q9.PROTOCOLS.SDKHeartBeat.play_token",
      "Q9.PROTOCOLS.RTCWebrtcAskOffer.play_token",
      "Q9.PROTOCOLS.RTCWebrtcSendSDP.play_token",
  };
  EXPECT_EQ(masked, expected);
}

}  // namespace

namespace {

// These secrets sit inside ordinary text fields that are not credential fields by name, such as
// `sdp`, so the masking has to look at the content.
TEST(LogSafeText, MasksIcePasswordsUrlQueriesAndUnknownBytes) {
  RTCWebrtcSendSDP sdp;
  // The first password is followed by another attribute and the second ends the text without a
  // line break. Both must be masked, and the mask must stop at the line end so that
  // `a=setup:actpass` stays readable.
  sdp.set_sdp("v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:pwd-s3cr3t-1\r\na=setup:actpass\r\na=ice-pwd:pwd-s3cr3t-2");
  const std::string sdp_text = zg::LogSafeText(sdp);
  EXPECT_EQ(sdp_text.find("s3cr3t"), std::string::npos) << sdp_text;
  EXPECT_EQ(Count(sdp_text, "a=ice-pwd:***"), 2u);
  EXPECT_NE(sdp_text.find("a=ice-ufrag:abcd"), std::string::npos);
  EXPECT_NE(sdp_text.find("a=setup:actpass"), std::string::npos);

  StartAppStream start;
  start.mutable_start_app_spec()->set_oss_cdn_url("https://cdn.example/a.zip?Signature=url-s3cr3t#part");
  start.mutable_archive_spec()->mutable_downloadspec()->set_down_cdn_url("https://cdn.example/b.zip");
  start.mutable_start_app_spec()->set_start_app_param("ws://host/x?k=text-s3cr3t");
  // Field 200 (unknown to the schema) carrying raw bytes, and field 201 a number.
  std::string bytes = start.SerializeAsString() + std::string("\xc2\x0c\x0e", 3) + "unknown-s3cr3t" +
                      std::string("\xc8\x0c\x07", 3);
  // The extra bytes have to go through a parse, since the generated setters cannot create unknown
  // fields. In front of the text, C2 0C is the key of field 200 and 0E its length, 14 bytes.
  StartAppStream parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  for (const std::string& text : {zg::LogSafeText(parsed), zg::LogSafeMultiLineText(parsed)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    // Only the part between the question mark and the fragment is replaced: host, path and `#part`
    // remain.
    EXPECT_NE(text.find("https://cdn.example/a.zip?***#part"), std::string::npos);
    EXPECT_NE(text.find("https://cdn.example/b.zip\""), std::string::npos);  // no query, unchanged
    // `start_app_param` is a free text field and the scheme is ws, so the query masking is not
    // limited to the CDN fields or to https.
    EXPECT_NE(text.find("ws://host/x?***"), std::string::npos);
    EXPECT_NE(text.find("201: 7"), std::string::npos);  // numbers of unknown fields stay
  }
  EXPECT_EQ(parsed.SerializeAsString(), bytes);  // the logged message is untouched
}

}  // namespace

namespace {

// A peer's megabyte of text costs a log line no more than the bound, and the
// cut never splits a character.
TEST(LogSafeText, LongTextsAreCutToTheirBoundAtACharacterBoundary) {
  // The first text is 1048576 bytes of one letter. The second puts a two-byte character right
  // after 4095 letters, for a total of 4095 + 2 + 4 = 4101 bytes.
  StartAppStream start;
  start.mutable_start_app_spec()->set_config_file_content(std::string(1 << 20, 'x'));
  start.mutable_start_app_spec()->set_start_app_param(std::string(4095, 'y') + "\xc3\xa9" + "tail");
  start.mutable_user_spec()->set_user_id("short-user");
  for (const std::string& text : {zg::LogSafeText(start), zg::LogSafeMultiLineText(start)}) {
    // The two long texts may each take up to the field limit; the extra 1000 bytes leave room for
    // field names, cut notes and the short user id.
    EXPECT_LT(text.size(), 2 * zg::kLogFieldLimit + 1000);
    EXPECT_NE(text.find(std::string(zg::kLogFieldLimit, 'x') + "...(cut, 1048576 bytes)"), std::string::npos);
    // A limit that falls between the two bytes of the character has to move back to 4095, or half
    // a character would end up in the log. The note gives the full original size, not the number
    // of bytes removed.
    EXPECT_NE(text.find(std::string(4095, 'y') + "...(cut, 4101 bytes)"), std::string::npos);
    EXPECT_NE(text.find("short-user"), std::string::npos);
  }
  // A caller may pass a smaller limit, which then applies to every text field here: "short-user"
  // has 10 bytes and keeps its first 8.
  const std::string short_form = zg::LogSafeText(start, 8);
  EXPECT_NE(short_form.find("xxxxxxxx...(cut, 1048576 bytes)"), std::string::npos) << short_form;
  EXPECT_NE(short_form.find("short-us...(cut, 10 bytes)"), std::string::npos) << short_form;

  // Many texts together still make one bounded line.
  StartAppStream wide;
  // At 4000 bytes no single text reaches the field limit, so only the bound on the whole text can
  // shorten these 160000 bytes. The 40 bytes of slack below are for the cut note.
  for (int i = 0; i < 40; ++i) wide.add_encode_spec()->set_expand_param(std::string(4000, 'z'));
  const std::string line = zg::LogSafeText(wide);
  EXPECT_LE(line.size(), zg::kLogTextLimit + 40);
  EXPECT_NE(line.find("...(cut, "), std::string::npos);
  EXPECT_EQ(zg::LogCutText("short", 8), "short");
}

}  // namespace

namespace {

// The casts make bytes from 0x80 up compare as large values whether or not plain char is signed.
// Line breaks fail the check as well, so a text that passes is a single line. An empty text
// passes.
bool AllPrintableAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

// A player's frame on a line written for each frame: a few hundred bytes
// whatever the frame holds, payloads by size and kind, credentials masked.
TEST(LogPeerText, ShowsAFrameInAFewHundredBytesWithPayloadsBySizeAndKind) {
  NUX::PROTOCOLS::SendCmd command;
  command.set_action(std::string(100, 'a') + "MARK");
  command.set_txid("tx-1");
  command.set_data("MARK" + std::string(60000, 'd'));
  // The second argument names the payload fields, shown as size and kind instead of content. The
  // other long text is cut at the peer limit: `action` has 100 + 4 = 104 bytes, and its closing
  // "MARK" is gone. Comparing the whole string also proves that no byte of the 60004-byte payload
  // appears.
  const std::string command_text = zg::LogPeerText(command, {"data"});
  EXPECT_EQ(command_text, "action: \"" + std::string(zg::kLogPeerFieldLimit, 'a') +
                              "...(cut, 104 bytes)\" txid: \"tx-1\" data: \"<60004 bytes, ascii>\"");

  RTCWebrtcSendSDP answer;
  answer.set_sdp_type(RTCWebrtcSendSDP::Answer);
  // The size adds up to 5 bytes for the version line, 18 for the password line and 2 for the
  // accented character, 25 in all; that last character makes the kind non-ascii.
  answer.set_sdp("v=0\r\na=ice-pwd:s3cr3t\r\n\xc3\xa9");
  answer.set_play_token("tok-s3cr3t");
  // A listed name that the message does not have is ignored. The token is masked although it is
  // not listed, so credentials do not depend on the caller's list.
  const std::string answer_text = zg::LogPeerText(answer, {"sdp", "no_such_field"});
  EXPECT_EQ(answer_text.find("s3cr3t"), std::string::npos) << answer_text;
  EXPECT_NE(answer_text.find("sdp: \"<25 bytes, non-ascii>\""), std::string::npos) << answer_text;
  EXPECT_NE(answer_text.find("play_token: \"***\""), std::string::npos) << answer_text;
  RTCWebrtcSendSDP bare;
  bare.set_sid(3);
  EXPECT_EQ(zg::LogPeerText(bare, {"sdp"}), "sid: 3");  // an absent payload stays absent

  // Thousands of entries, binary bytes among them: one bounded, printable line.
  DeviceStatusSync status;
  // Each id is 103 bytes long, so the 5000 entries hold over half a megabyte before the line bound
  // applies.
  for (int i = 0; i < 5000; ++i) {
    status.add_device_status_list()->set_device_uuid(std::string("\x01\xff\n", 3) + std::string(100, 'u'));
  }
  const std::string status_text = zg::LogPeerText(status);
  // The 32 extra bytes are room for the cut note at the end.
  EXPECT_LE(status_text.size(), zg::kLogPeerLineLimit + 32);
  EXPECT_NE(status_text.find("...(cut, "), std::string::npos);
  EXPECT_TRUE(AllPrintableAscii(status_text)) << status_text;
  // Bytes outside printable ASCII appear as escapes: 01 and FF in octal, the line break as a
  // backslash and n. A peer's text therefore cannot start a new log line.
  EXPECT_NE(status_text.find("device_uuid: \"\\001\\377\\n"), std::string::npos) << status_text;
}

}  // namespace
