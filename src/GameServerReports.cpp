// The web reports made on behalf of the in-game agent (snapshot notice,
// illegal-behaviour report, game-to-web message) and the relay of the
// private message channel. Each report runs on a report worker.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "GSINNER.pb.h"
#include "common/LogMessage.h"
#include "common/PeerTextLog.h"
#include "net/CAOS.h"
#include "net/http_client_curl.h"
#include "platform/debug_output.h"
#include "sdk_zeb.pb.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"
#include "src/WebReportReply.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;
namespace fs = std::filesystem;

namespace {

// The success value for all three client calls used here: the image upload, the file post and the
// plain get.
constexpr std::int32_t kHttpOk = 0;
// The one send_to value that SendMsgToMsgSDK passes on to the message library.
constexpr std::int32_t kMsgSdkToApp = 2;
constexpr std::int64_t kMsPerSecond = 1000;
constexpr char kSnapshotPrefix[] = "[GameServer::DoUploadSnapshot]";
constexpr char kIllegalPrefix[] = "[GameServer::DoIllegalBehaviourNotify]";

// The strategy's time-out is used for both limits of the client, so each try of a report is bound
// by the same setting.
http_client_curl ReportClient(std::uint32_t timeout_ms) {
  const auto timeout = static_cast<std::int32_t>(timeout_ms);
  return http_client_curl::Verifying(timeout, timeout);
}

// The day is taken in the host's local time zone, so the same second can fall in another folder on
// a host set to a different zone. localtime_r fills a local struct, because reports on several
// workers may come through here together. Eight digits and the closing null fit the 16 bytes.
std::string LocalDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[16] = {};
  std::strftime(text, sizeof(text), "%Y%m%d", &local);
  return text;
}

// Logs the reply's shape; true when it is valid with ret 0. A reply of the
// wrong shape is logged twice: what was wrong with it, then the reason the
// report ends.
bool ReplySucceeded(const char* prefix, const std::string& response, const WebReportReply& reply) {
  // Both wrong shapes return from inside the switch, so ret and msg are read further down only for
  // a valid reply.
  switch (reply.shape) {
    case ReplyShape::kNotJson:
      ZEB_LOG(loglevel::kError) << prefix << " Parse result as json failed. response:" << response;
      ZEB_LOG(loglevel::kError) << prefix << " Parse result error. str: " << "wrong json";
      return false;
    case ReplyShape::kNoRetOrMsg:
      ZEB_LOG(loglevel::kError) << prefix << " Parse result as json failed. no ret or msg. response:" << response;
      ZEB_LOG(loglevel::kError) << prefix << " Parse result error. str: " << "no ret or msg in json";
      return false;
    case ReplyShape::kValid:
      break;
  }
  // Written before ret is looked at, so the server's message also shows up for a report it turned
  // down.
  platform::OutputDebugLine(std::string(prefix) + " Result:" + ", msg:" + reply.msg);
  if (reply.ret != 0) {
    ZEB_LOG(loglevel::kError) << prefix << " FAILED, err code=" << reply.ret;
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << prefix << " succeeded. response:" << response;
  return true;
}

// The strategy's delay as the queue takes it: a negative one is due at once,
// and one beyond the longest delay of the queue (signed 32-bit milliseconds)
// waits the longest.
std::uint32_t QuitDelayMs(std::int64_t seconds) {
  // Comparing with the limit divided by 1000 keeps the multiplication from overflowing on a huge
  // value. The limit is 2147483647 / 1000 = 2147483 seconds: 2147483 gives 2147483000 ms, while
  // 2147484 is cut to 2147483647 ms.
  constexpr std::int64_t kLongestDelayMs = std::numeric_limits<std::int32_t>::max();
  if (seconds <= 0) return 0;
  if (seconds > kLongestDelayMs / kMsPerSecond) return static_cast<std::uint32_t>(kLongestDelayMs);
  return static_cast<std::uint32_t>(seconds * kMsPerSecond);
}

// Builds text for the logs only; the requests take the fields themselves. Nothing is escaped, and
// each pair starts with an ampersand so that the result can follow a URL: gameid 7 and gsid 12
// become "&gameid=7&gsid=12".
std::string FieldsText(const std::vector<http_client_curl::Field>& fields) {
  std::string text;
  for (const auto& [name, value] : fields) text += "&" + name + "=" + value;
  return text;
}

}  // namespace

// Tries the object store first and then tells the web server with a form. The form carries the
// picture itself only when the store did not take it, so a store that fails or is not configured
// does not end the report.
void GameServer::DoUploadSnapshot(const nux::Snapshot& snapshot) {
  const UploadCfg& upload = settings_.upload;
  // An interval of zero or an empty URL switches the snapshot report off, and nothing new is begun
  // once the process is quitting.
  if (quit_.load() || upload.snapshot_upload_interval == 0 || upload.snapshot_upload_url.empty()) return;
  // Read once, so that the file name in the key and pic_upload_time in the form name the same
  // second.
  const std::int64_t now = NowSeconds();
  const std::int64_t start_time = game_start_time_.load();
  const std::int64_t container = settings_.container_id;
  const std::int32_t game_id = GetGameStartInfo().game_id;
  // Integer division spreads the containers over nested folders: container 12345678 is stored
  // under screenshot/12/12345/12345678/. The configured prefix is put in front as it stands, with
  // no separator added.
  const std::string key = settings_.aos.oss_key_prefix + "screenshot" + "/" + std::to_string(container / 1000000) +
                          "/" + std::to_string(container / 1000) + "/" + std::to_string(container) + "/" +
                          LocalDate(start_time) + "/" + std::to_string(start_time) + "-" + std::to_string(game_id) +
                          "/" + std::to_string(now) + ".jpg";
  ZEB_LOG(loglevel::kInfo) << "[GameServer::DoUploadSnapshot]upload " << key << " to oss";

  bool uploaded = false;
  const AosCfg& aos = settings_.aos;
  // One missing setting skips the store and leaves uploaded false, which sends the picture with
  // the form instead. The CA file is not among the required ones.
  if (!upload.snapshot_bucket.empty() && !aos.aos_endpoint.empty() && !aos.aos_access_key_id.empty() &&
      !aos.aos_access_key_secret.empty()) {
    AosUploadParam param;
    param.endpoint = aos.aos_endpoint;
    param.access_key_id = aos.aos_access_key_id;
    param.access_key_secret = aos.aos_access_key_secret;
    param.bucket = upload.snapshot_bucket;
    param.object_name = key;
    param.ca_file = aos.aos_ca_file;
    // The setting is in milliseconds; the put counts its time-out in seconds.
    uploaded = CAOS::UploadOSS(param, UploadTimeoutSeconds(upload.snapshot_upload_timeout),
                               snapshot.snapshot_data());
    ZEB_LOG(loglevel::kInfo) << "[GameServer::DoUploadSnapshot]"
                            << (uploaded ? " Upload to oss OK." : " Upload to oss FAILED.");
  }

  std::vector<http_client_curl::Field> fields = {
      {"gameid", std::to_string(game_id)},
      {"gsid", std::to_string(container)},
      {"game_start_time", std::to_string(start_time)},
      {"file_size", std::to_string(snapshot.snapshot_data().size())},
      {"pic_upload_time", std::to_string(now)},
      {"session", std::to_string(snapshot_session_.load())}};
  platform::OutputDebugLine("[GameServer::DoUploadSnapshot] Request is " + upload.snapshot_upload_url +
                            FieldsText(fields) + "&oss_obj=" + key + "&oss_bucket=" + upload.snapshot_bucket);
  // Without the stored object the picture goes with the form.
  if (!uploaded) fields.pop_back();
  // Points into the snapshot's own bytes without copying them, so the snapshot has to outlive both
  // tries below.
  const auto* image = uploaded ? nullptr : reinterpret_cast<const unsigned char*>(snapshot.snapshot_data().data());
  const std::size_t image_length = uploaded ? 0 : snapshot.snapshot_data().size();
  const http_client_curl client = ReportClient(upload.snapshot_upload_timeout);
  std::string response;
  std::int32_t result = client.upload_image(upload.snapshot_upload_url, fields.data(), fields.size(), image,
                                            image_length, response);
  // A failed request is repeated once, at once. The response is emptied first so that nothing left
  // by the first try is parsed as part of the second reply. The server may see the same report
  // twice if only the answer was lost.
  if (result != kHttpOk) {
    response.clear();
    result = client.upload_image(upload.snapshot_upload_url, fields.data(), fields.size(), image, image_length,
                                 response);
  }
  // The requests can block for their whole time-outs, so the quit flag is looked at again and a
  // late reply is dropped.
  if (quit_.load()) return;
  if (result != kHttpOk) {
    ZEB_LOG(loglevel::kWarning) << "[GameServer::DoUploadSnapshot] HTTP FAILED.";
    return;
  }
  // Called for its logging; nothing further depends on whether the server accepted the snapshot.
  ReplySucceeded(kSnapshotPrefix, response, ReadWebReportReply(response));
}

// Only a regular file inside the evidence folder and below the size limit
// leaves the host: the path comes from the game side.
std::optional<std::string> GameServer::EvidenceToUpload(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  // Without a configured folder the evidence is expected in the IGE folder below the log
  // directory.
  const std::string folder =
      options_.evidence_folder.empty() ? settings_.logdir + "/IGE/" : options_.evidence_folder;
  std::error_code error;
  // canonical resolves links and ".." and needs an existing path, so both sides are compared as
  // real locations. If the folder itself does not exist, every file is refused.
  const fs::path canonical_folder = fs::canonical(folder, error);
  if (error) return std::nullopt;
  const fs::path file = fs::canonical(path, error);
  if (error || !fs::is_regular_file(file, error)) return std::nullopt;
  // Compared part by part and not as text: with the folder /logs/IGE, the file /logs/IGE2/a.jpg
  // differs in its third part after the root's first ones, while a plain prefix test would let it
  // through.
  auto inside = canonical_folder.begin();
  auto part = file.begin();
  for (; inside != canonical_folder.end() && part != file.end(); ++inside, ++part) {
    if (*inside != *part) return std::nullopt;
  }
  // Folder parts left over mean that the file's path ended before it reached the folder.
  if (inside != canonical_folder.end()) return std::nullopt;
  // A file exactly as large as the limit is refused too. The error is tested first, because
  // file_size returns the largest possible value when it fails.
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size >= options_.evidence_size_limit) return std::nullopt;
  // The resolved path is returned, not the one handed in, so the caller uploads under the name
  // that was checked.
  return file.string();
}

// Posts who is playing, with the evidence file if EvidenceToUpload accepts it, and lets the
// server's reply decide whether the player is kicked. Refused evidence does not stop the report;
// it goes out without the file.
void GameServer::DoIllegalBehaviourNotify(const nux::IllegalBehaviourNotify& notify) {
  const TimeoutUrlCfg& report = settings_.op_business.illegal_behaviour;
  if (quit_.load() || report.url.empty() || report.timeout == 0) return;
  // With no handler the report still goes out, with an empty device id and session 0.
  const nux::ClientOnline online =
      client_business_handler_ ? client_business_handler_->GetOnlineInfo() : nux::ClientOnline();
  const std::uint32_t session = client_business_handler_ ? client_business_handler_->FirstSessionId() : 0;
  const std::vector<http_client_curl::Field> fields = {
      {"gameid", std::to_string(GetGameStartInfo().game_id)},
      {"gsid", std::to_string(settings_.container_id)},
      {"game_start_time", std::to_string(game_start_time_.load())},
      {"accountid", std::to_string(account_id_.load())},
      {"sessionid", std::to_string(session)},
      {"deviceid", online.device_uuid()}};
  ZEB_LOG(loglevel::kInfo) << report.url << FieldsText(fields);

  const std::string& evidence_path = notify.modify_display_settings().evidence_file_path();
  const std::optional<std::string> evidence = EvidenceToUpload(evidence_path);
  // An empty path means that no evidence was offered, which is no reason for a warning.
  if (!evidence && !evidence_path.empty()) {
    ZEB_LOG(loglevel::kWarning) << kIllegalPrefix << " evidence file refused (outside the evidence folder, "
                               << "not a regular file or too large): " << evidence_path;
  }
  const http_client_curl client = ReportClient(report.timeout);
  std::string response;
  std::int32_t result = client.post_file(report.url, fields.data(), fields.size(), evidence, response, 0);
  if (result != kHttpOk) {
    response.clear();
    result = client.post_file(report.url, fields.data(), fields.size(), evidence, response, 0);
  }
  if (quit_.load()) return;
  if (result != kHttpOk) {
    ZEB_LOG(loglevel::kWarning) << kIllegalPrefix << " HTTP FAILED. Error:" << result;
    return;
  }
  const WebReportReply reply = ReadWebReportReply(response);
  if (!ReplySucceeded(kIllegalPrefix, response, reply)) return;
  // An accepted report without a strategy is only logged; no kick follows from it.
  if (!reply.has_strategy) {
    ZEB_LOG(loglevel::kError) << kIllegalPrefix << " Parse result as json failed. no strategy. response:" << response;
    return;
  }
  // Zero means no kick. Any other value posts the event: 30 is due after 30000 ms, and a negative
  // one is due at once through QuitDelayMs.
  if (reply.quit_after_secs != 0) {
    PostOwnEvent(kEventIllegalBehaviourKick, QuitDelayMs(reply.quit_after_secs));
  }
}

// Every query value is escaped; the login token is left out of the log.
void GameServer::GameMsgToWeb(const std::string& text) {
  const TimeoutUrlCfg& report = settings_.op_business.game_to_web;
  const http_client_curl client = ReportClient(report.timeout);
  // Escaping goes through the client, so the client has to be made before the URL is put together.
  const auto escaped = [&client](const std::string& value) {
    std::string out;
    client.escape(value, out);
    return out;
  };
  const nux::ClientOnline online =
      client_business_handler_ ? client_business_handler_->GetOnlineInfo() : nux::ClientOnline();
  // Without a handler the save id is sent as -1 and the session as 0.
  const std::int32_t save_id = client_business_handler_ ? client_business_handler_->GetSaveId() : -1;
  const std::uint32_t session = client_business_handler_ ? client_business_handler_->FirstSessionId() : 0;
  // "gsid=" follows the configured URL directly, so that URL has to end with its own "?" or "&".
  // The head stops right after "logintoken=" so that the log line can join head and tail without
  // the token between them.
  const std::string head = report.url + "gsid=" + std::to_string(settings_.container_id) +
                           "&playmode=" + std::to_string(play_mode_.load()) +
                           "&gameid=" + std::to_string(GetGameStartInfo().game_id) +
                           "&saveid=" + std::to_string(save_id) + "&session=" + std::to_string(session) +
                           "&deviceid=" + escaped(online.device_uuid()) + "&account=" + std::to_string(online.cid()) +
                           "&role=" + std::to_string(static_cast<std::int32_t>(online.player_role())) +
                           "&logintoken=";
  const std::string tail = "&json=" + escaped(text);
  const std::string url = head + escaped(online.login_token()) + tail;
  ZEB_LOG(loglevel::kInfo) << "[GameServer::GameMsgToWeb] Request is " << head << tail;
  std::string response;
  std::int32_t result = client.get(url, response);
  if (result != kHttpOk) {
    response.clear();
    result = client.get(url, response);
  }
  if (result != kHttpOk) {
    ZEB_LOG(loglevel::kError) << "[GameServer::GameMsgToWeb] HTTP FAILED, err:" << result << ".";
    return;
  }
  ZEB_LOG(loglevel::kWarning) << "[GameServer::GameMsgToWeb] Response is " << response;
  const WebReportReply reply = ReadWebReportReply(response);
  // The reply is only logged, whatever its shape or ret; the game gets no result from here.
  switch (reply.shape) {
    case ReplyShape::kNotJson:
      ZEB_LOG(loglevel::kError) << "[GameServer::GameMsgToWeb] Parse result as json failed. response:" << response;
      break;
    case ReplyShape::kNoRetOrMsg:
      ZEB_LOG(loglevel::kError) << "[GameServer::GameMsgToWeb] Parse result as json failed. no ret or msg. response:"
                               << response;
      break;
    case ReplyShape::kValid:
      ZEB_LOG(loglevel::kInfo) << "[GameServer::GameMsgToWeb] Result:" << reply.ret;
      break;
  }
}

// For callers with no use for the result: a failed send is not reported to them.
void GameServer::SendToMsgSDK(const Q9::PROTOCOLS::SendMsg& message) { SendMsgToMsgSDK(message); }

// A message for any other destination is not sent, and its send_to value is returned in place of a
// send result. Without a manager the result is -1.
std::int32_t GameServer::SendMsgToMsgSDK(const Q9::PROTOCOLS::SendMsg& message) {
  const std::int32_t to = message.header().send_to();
  if (to != kMsgSdkToApp) return to;
  // The log gets what TextKind makes of the payload, not the payload itself, as this channel is
  // private.
  ZEB_LOG(loglevel::kInfo) << "[MSGSDK] send msg: " << TextKind(message.payload());
  if (!msg_sdk_manager_) return -1;
  return msg_sdk_manager_->SendMsg(message.payload().data(), static_cast<std::int32_t>(message.payload().size()));
}

// Runs on the message library's thread; the bytes are copied at once.
void GameServer::OnMsgSdkMessage(const std::uint8_t* data, std::uint32_t length) {
  Q9::PROTOCOLS::SendMsg message;
  message.mutable_header()->set_msg_type(Q9::PROTOCOLS::SendMsg::MsgHeader::RESP);
  message.mutable_header()->set_send_to(Q9::PROTOCOLS::SendMsg::MsgHeader::CLIENT);
  // Null data leaves the payload empty, but the message is still handed on. Without a handler it
  // is dropped after the log line.
  if (data != nullptr) message.set_payload(reinterpret_cast<const char*>(data), length);
  ZEB_LOG(loglevel::kInfo) << "[MSGSDK] recv msg: " << TextKind(message.payload());
  if (client_business_handler_) client_business_handler_->SendMsgSdkMessage(message);
}

}  // namespace Zephorama::GAMESERVER
