// The start-game procedure: one game per process, its folder and Game.xml,
// the environment script, the player's archive, the game start manager, the
// IO handler and the URL channel.
#include <chrono>
#include <filesystem>

#include "GSM_GS.pb.h"
#include "ClientBusinessHandler/RtcEngineVersion.h"
#include "GameProxy/CGameXmlConfig.h"
#include "common/BaseLog.h"
#include "common/BigDataRecords.h"
#include "common/DebugInfoSettings.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "common/LogLevel.h"
#include "common/PeerTextLog.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;
namespace fs = std::filesystem;

// Runs the start of a game from order to running process. HandleStartGame passes the order through
// StartGameWithRequest to StartGame, which refuses a second game, fixes the folder and Game.xml,
// prepares the environment, restores the archive, picks the sound endpoint and hands a
// GameStartRequest to the game start manager. Each step relies on the ones before it, and an early
// failure returns with a code. game_start_info_ is written only once the manager has succeeded, so
// a refused start leaves the process free for another attempt. game_lock_ guards that record and
// the audio device name.
constexpr std::int32_t kCaptureModeVm = 1;
constexpr std::int32_t kCaptureModeProxy = 3;
// Appended to the log folder as text, so it climbs two levels: "/data/a/b/logs" leads to
// "/data/a/bigdata/zeb_runtime.log".
constexpr char kBigDataLogTail[] = "/../../bigdata/zeb_runtime.log";

// A null target means that the caller does not want the value.
void SetValue(std::int32_t* target, std::int32_t value) {
  if (target != nullptr) *target = value;
}

// A game folder name from an order is one plain path step.
bool IsPlainFolderName(const std::string& name) {
  // An empty name passes and gives a folder such as "7-". An embedded zero byte is refused because
  // C file calls would cut the path there.
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos && name != ".." &&
         name != "." && name.find('\0') == std::string::npos;
}

// True when `path`, normalised without following links, lies inside `root`.
bool LiesUnder(const fs::path& path, const fs::path& root) {
  // Purely textual, so the path need not exist yet. With root "/games/", "/games/7-abc" becomes
  // "7-abc" and passes, while "/games/../etc" becomes "../etc" and fails.
  const fs::path normal = path.lexically_normal();
  const fs::path base = root.lexically_normal();
  const fs::path relative = normal.lexically_relative(base);
  // An empty result means that no relative path exists, for instance between an absolute and a
  // relative one; "." is the root itself. Both are refused, as is any first step that merely
  // begins with two dots.
  return !relative.empty() && relative.native().rfind("..", 0) != 0 && relative != ".";
}

}  // namespace

bool GameServer::HandleStartGame(const nux::GSMStartGame& order, std::int32_t* code, std::int32_t* detail) {
  if (!StartGameWithRequest(order, code, detail)) return false;
  // Set only after a successful start; StartGame itself leaves state_ alone, so its other callers
  // must account for that.
  state_ = kStateGameStarted;
  return true;
}

bool GameServer::StartGameWithRequest(const nux::GSMStartGame& order, std::int32_t* code, std::int32_t* detail) {
  // The empty string is package_path, which ends up as process_notice_cfg in the start request.
  return StartGame(order.game_id(), order.game_dir(), order.input_device(), order.cid(), order.archive_info(),
                   order.game_cfg_md5(), std::string(), code, detail, &order);
}

// Returns a copy made under the lock, so callers can read it without holding game_lock_. A game_id
// of -1 means that no game has been started.
GameStartInfo GameServer::GetGameStartInfo() const {
  std::lock_guard<std::mutex> guard(game_lock_);
  return game_start_info_;
}

std::int64_t GameServer::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

// On failure `code` names the step that failed; `detail` is written only when environment
// preparation or the archive restore fails. Both may be null.
bool GameServer::StartGame(std::int32_t game_id, const std::string& game_dir, std::int32_t input_device,
                           std::int64_t start_cid, const std::string& archive_key, const std::string& game_cfg_md5,
                           const std::string& package_path, std::int32_t* code, std::int32_t* detail,
                           const nux::GSMStartGame* given_order) {
  // Without an order the static default message stands in: its optional parts read as absent, and
  // the reference stays valid for the whole call.
  const nux::GSMStartGame& order = given_order != nullptr ? *given_order : nux::GSMStartGame::default_instance();
  ZEB_LOG(loglevel::kInfo) << "[StartGame] GameServer::StartGame";
  if (GetGameStartInfo().game_id != -1) {
    ZEB_LOG(loglevel::kError) << "[StartGame] Can't start game when there is already one.";
    SetValue(code, kStartGameAlreadyStarted);
    return false;
  }
  // With no log folder configured the big-data log would land at the file
  // system's root: it stays closed then. A refused start may come again.
  if (!settings_.logdir.empty() && !LogManager::instance().GetBigDataLog()) {
    LogManager::instance().InitBigDataLog(settings_.logdir + kBigDataLogTail);
  }
  // Comes after the big-data log is opened, so that a log created just above also receives the
  // context, and before the remaining steps, so that their lines carry it.
  SetLogContext(game_id, start_cid, order);

  GameStartInfo info;
  // This choice steers ChooseGameAudio below; capture_mode_ is later taken from the manager
  // instead.
  info.capture_mode = settings_.is_in_vm ? kCaptureModeVm : kCaptureModeProxy;
  info.gamepad_count = order.max_player_num();
  const bool resizable = order.game_config().window_mode() == nux::GameConfig::Resize;
  if (resizable && order.has_game_resolution()) {
    info.render_width = static_cast<std::int32_t>(order.game_resolution().render_width());
    info.render_height = static_cast<std::int32_t>(order.game_resolution().render_height());
  } else {
    ZEB_LOG(loglevel::kWarning) << "[GameServer::StartGame] Unsupport change windows";
  }
  // Independent of the render size: a Resize order without a resolution still sets the flag, and
  // StartStreaming needs it before it calls AdjustResolution.
  if (resizable) info.window_resize = true;
  if (order.game_config().has_start_app_param()) {
    info.start_app_param = order.game_config().start_app_param();
    ZEB_LOG(loglevel::kInfo) << "[GameServer::StartGame] start app param:"
                             << LogCutText(info.start_app_param, kLogFieldLimit);
  }

  // The folder name comes from the order: one plain step below the first
  // game root, or the start fails as if Game.xml were missing.
  const std::string root = settings_.game_roots.empty() ? std::string() : *settings_.game_roots.begin();
  // Game 7 with folder "abc" gives "7-abc", which also serves as game_key.
  const std::string folder_name = std::to_string(game_id) + "-" + game_dir;
  const std::string game_folder = root + folder_name;
  // The root is joined without a separator, so it must end with one: "/games" plus "7-abc" gives
  // "/games7-abc", which lies outside the root and is refused.
  if (root.empty() || !IsPlainFolderName(game_dir) || !LiesUnder(game_folder, root)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] game folder refused, game_dir:" << LogCutText(game_dir, kLogFieldLimit);
    SetValue(code, kStartGameXmlMissing);
    return false;
  }
  // An order that carries its own configuration text uses one Game.xml directly in the root,
  // shared by successive games; otherwise the file in the game's folder is used.
  const bool from_indexer = !order.config_file().empty();
  const std::string game_xml_path = from_indexer ? root + "Game.xml" : game_folder + "/Game.xml";
  if (from_indexer) {
    ZEB_LOG(loglevel::kInfo) << "[StartGame] Use Indexer Game.xml: " << LogCutText(game_xml_path, kLogFieldLimit);
  } else {
    ZEB_LOG(loglevel::kInfo) << "[StartGame] Use GameAdapterPkg Game.xml: " << LogCutText(game_xml_path, kLogFieldLimit);
  }
  // A non-zero local_gameconfig keeps the Game.xml already in the root, and the order's text is
  // not written.
  if (from_indexer && DebugInfoSettings::instance().local_gameconfig() == 0) {
    DeleteFile(game_xml_path);
    if (!LiesUnder(game_xml_path, root) || !WriteFile(game_xml_path, order.config_file())) {
      ZEB_LOG(loglevel::kError) << "[StartGame] Write Game.xml to local failed";
      SetValue(code, kStartGameXmlWriteFailed);
      return false;
    }
    ZEB_LOG(loglevel::kInfo) << "[StartGame] Write Game.xml to local file successful";
  }

  ZEB_LOG(loglevel::kInfo) << "[GameServer::StartGame]Game id = " << game_id << ", input device = " << input_device;
  info.game_id = game_id;
  info.game_key = folder_name;
  info.game_pkg_path = game_folder;
  info.game_xml_path = game_xml_path;
  info.game_dir = game_dir;
  // Provisional: a download specification in the order replaces this address further down.
  info.archive_down_url = order.oss_cdn();

  // Shared by the environment and archive steps, and copied to the caller only when one of them
  // fails.
  std::int32_t detail_code = 0;
  if (!PrepareGameEnvironment(input_device, info, order.game_language(), game_cfg_md5, start_cid, 0,
                              order.game_config().graphics_quality(), order.timezone(), detail_code)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] PrepareGameEnvironment timeout or failed as code:" << detail_code;
    SetValue(detail, detail_code);
    SetValue(code, kStartEnvPrepareFailed);
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[StartGame] Prepare game environment successful";
  // Looked for only after preparation, so a file that is not there beforehand does not fail the
  // start. The separate check also lets a missing file and an unreadable one return different
  // codes.
  if (!FileExists(game_xml_path)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] Game.xml not exist";
    SetValue(code, kStartGameXmlMissing);
    return false;
  }
  if (!CGameXmlConfig::Instance().Load(game_xml_path)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] Game.xml format error";
    SetValue(code, kGsConfigReadError);
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[StartGame] read game.xml successful";
  // Only a warning; the start goes on outside a VM.
  if (!settings_.is_in_vm) {
    ZEB_LOG(loglevel::kWarning) << "[StartGame] zeb is not running in VM... save key is" << archive_key;
  }

  // Restored before the game is launched, so that the saved files are in its folder when it first
  // reads them.
  if (order.archive_spec().has_downloadspec()) {
    const auto& download = order.archive_spec().downloadspec();
    info.archive_md5 = download.md5();
    info.archive_down_url = download.down_cdn_url();
    // A steady clock keeps the measured cost right even if the system time is changed during the
    // download.
    const auto began = std::chrono::steady_clock::now();
    const bool restored = HandlePersonalStorage(order, game_folder, detail_code);
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Written before the result is checked, so failed restores are recorded with their duration
    // too.
    LogBigDataLine(loglevel::kInfo, __FILE__, __LINE__, "Zephorama::GAMESERVER::GameServer::StartGame",
                   {{"Action", "DownloadArchive"},
                    {"msg", "download personal storage"},
                    {"CostMs", std::to_string(cost.count())},
                    {"Cid", std::to_string(start_cid)},
                    {"GameId", std::to_string(game_id)},
                    {"GsId", std::to_string(settings_.container_id)}});
    if (!restored) {
      SetValue(detail, detail_code);
      SetValue(code, kStartArchiveRestoreFailed);
      return false;
    }
  } else {
    ZEB_LOG(loglevel::kInfo) << "[StartGame] Skip fetch personal storage files";
  }

  // Both stay 0 when the order has no game configuration, and are passed on as the launch size in
  // that case.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (order.has_game_config()) {
    width = order.game_config().image_width();
    height = order.game_config().image_height();
    ZEB_LOG(loglevel::kInfo) << "[GameServer::StartGame] start resolution, width:" << width << ", height:" << height;
  } else {
    ZEB_LOG(loglevel::kInfo) << "[GameServer::StartGame] startGameReq do not have game config";
  }

  // Must precede the assignment of request.info, because it fills in audio_sink and the request
  // takes the record as it stands then.
  ChooseGameAudio(info);
  GameStartRequest request;
  request.process_notice_cfg = package_path;
  // A bare pointer: io_handler_ keeps ownership, so the handler must outlive the manager's use of
  // it.
  request.host = io_handler_.get();
  request.info = info;
  request.container_id = settings_.container_id;
  request.start_cid = start_cid;
  request.multi_encoder = false;
  request.grab_mode = static_cast<std::int32_t>(settings_.video.grab_mode);
  request.sync_mode = static_cast<std::int32_t>(settings_.video.resource_mode);
  request.client_cursor = true;
  request.launch_width = width;
  request.launch_height = height;
  // The request is moved from and must not be read afterwards; `info` remains intact for the
  // record below.
  const bool started = game_start_manager_->StartGame(std::move(request));
  if (!started) {
    ZEB_LOG(loglevel::kError) << "[GameServer::StartGame]GameStartManager FAILED, gameid = " << game_id
                             << ", input device = " << input_device;
    SetValue(code, kStartManagerFailed);
  } else {
    {
      // The lock covers just this assignment. std::mutex is not recursive, so it must be free
      // before later steps that may take it again.
      std::lock_guard<std::mutex> guard(game_lock_);
      game_start_info_ = info;
    }
    capture_mode_ = game_start_manager_->GetCaptureMode();
    ZEB_LOG(loglevel::kInfo) << "[StartGame]Game start OK, gameid = " << game_id;
    // A failure here or in opening the URL channel is only logged: the game is already running and
    // the start still counts as successful.
    StartIOHandler();
    if (!OpenUrlChannel()) ZEB_LOG(loglevel::kError) << "[URL] Capture Url , Open share memory error!";
    // The exchange succeeds only while the time is still 0, so an earlier recorded start time is
    // kept.
    std::int64_t unset = 0;
    game_start_time_.compare_exchange_strong(unset, NowSeconds());
  }
  // Reached whether or not the manager succeeded, but not after the earlier refusals.
  start_cid_ = order.cid();
  return started;
}

void GameServer::SetLogContext(std::int32_t game_id, std::int64_t start_cid, const nux::GSMStartGame& order) {
  LogContext context;
  // The log's cid field carries the container's id; the cid of the start goes into sid.
  context.cid = settings_.container_id;
  context.sid = start_cid;
  context.gameid = game_id;
  context.providerid = order.provider_id();
  context.uid = LogEscapedText(order.user_id(), kLogIdLimit);
  context.rtcver = RtcEngineVersion();
  // Either log may be absent, the big-data log for one when no log folder is configured.
  if (auto big_data = LogManager::instance().GetBigDataLog()) big_data->SetContext(context);
  if (auto runtime = LogManager::instance().GetRuntimeLog()) runtime->SetContext(context);
}

// The render endpoint whose sound the players hear: in capture mode 3 the
// default one (its name replaces the cable's), otherwise the cable line found
// at initialisation. The endpoint is chosen before the game starts, and the
// game is started with its sink as the game's own (PULSE_SINK): the game's
// sound then stays where it is recorded, whatever becomes the default later.
void GameServer::ChooseGameAudio(GameStartInfo& info) {
  // A missing locator is treated like a missing sound server.
  const bool sound = audio_locator_ && audio_locator_->HasSoundServer();
  if (info.capture_mode != kCaptureModeProxy) {
    const std::string cable = GetAudioDeviceName();
    // Returning here leaves audio_sink as it was, and the start continues without a chosen sink.
    if (!sound || cable.empty()) return;
    const RenderEndpointLookup line = audio_locator_->FindRenderEndpoint(cable);
    if (line.result == RenderEndpointLookup::Result::kFound) info.audio_sink = line.id;
    return;
  }
  const RenderEndpointLookup endpoint = sound ? audio_locator_->GetDefaultRenderEndpoint() : RenderEndpointLookup{};
  switch (endpoint.result) {
    case RenderEndpointLookup::Result::kNoSoundServer:
      ZEB_LOG(loglevel::kWarning) << "[GameServer::StartGame] Failed to create MMDeviceEnumerator.";
      return;
    case RenderEndpointLookup::Result::kNotFound:
      ZEB_LOG(loglevel::kWarning) << "[GameServer::StartGame] Unable to retrieve device.";
      return;
    case RenderEndpointLookup::Result::kFound: break;
  }
  {
    std::lock_guard<std::mutex> guard(game_lock_);
    // Stored before the game starts because StartIOHandler later fetches the name for the capture.
    audio_device_name_ = endpoint.name;
  }
  ZEB_LOG(loglevel::kInfo) << "audio device name:" << endpoint.name;
  // The id directs the game's output, while the name above selects what is captured; both come
  // from one lookup, so they refer to the same endpoint.
  info.audio_sink = endpoint.id;
}

// The game audio is captured from the render endpoint chosen for the start.
void GameServer::StartIOHandler() {
  // Repeated calls do nothing once the handler is initialised; after a failed attempt the next
  // call tries again.
  if (!io_handler_ || io_handler_->IsInitialized()) return;
  IOHandlerAudioDevice device;
  device.wait_video_timeout = settings_.wait_video_timeout;
  device.audio_device_name = GetAudioDeviceName();
  if (!io_handler_->Initialize(device, settings_.audios)) {
    ZEB_LOG(loglevel::kError) << "[GameServer::StartGame]InitializeGS FAILED on init GSIOHandler...";
  }
}

}  // namespace Zephorama::GAMESERVER
