// The configured script's three jobs around a game: preparing the game's
// environment (on a worker with a bounded wait, after taking the game disk's
// sync lock once), restoring the player's archive and uploading it at the
// end. Script runs never overlap.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "GSM_GS.pb.h"
#include "common/LogMessage.h"
#include "main/ScriptParams.h"
#include "main/ScriptRunner.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;

constexpr char kSyncLockMark[] = "DAvud";
constexpr std::int32_t kScriptCrashExit = 1;
constexpr std::int32_t kScriptFileNotFoundExit = 2;
constexpr std::int32_t kEnvScriptExceptionDetail = -4000;
constexpr std::int32_t kArchiveSkipped = -999;
constexpr std::int32_t kArchiveScriptCrashDetail = 21;
constexpr std::int32_t kArchiveFileNotFoundDetail = 22;
constexpr std::int32_t kArchiveFirstScriptCode = 3001;
constexpr std::int32_t kArchiveLastScriptCode = 3016;
constexpr std::int32_t kArchiveScriptCodeOffset = 2970;
// The preparation wait runs by the core's clock, looked at this often, so
// that a manual clock decides when it runs out.
constexpr std::chrono::milliseconds kEnvWaitSlice{20};

}  // namespace

// Shared by the waiting thread and the worker, so that a worker finishing
// after the wait writes into live storage.
struct GameServer::EnvPrepareRun {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::int32_t detail = 0;
};

std::int32_t GameServer::EnvPrepareDetail(std::int32_t run_result, std::int32_t exit_code) {
  if (run_result == kRunBatFileNotFound) return 0;  // no script: nothing to prepare
  if (run_result != kRunBatDone) return run_result;
  if (exit_code == kScriptCrashExit || exit_code == kScriptFileNotFoundExit) return kEnvScriptExceptionDetail;
  return exit_code;
}

std::int32_t GameServer::ArchiveDownloadDetail(std::int32_t exit_code) {
  if (exit_code == kScriptCrashExit) return kArchiveScriptCrashDetail;
  if (exit_code == kScriptFileNotFoundExit) return kArchiveFileNotFoundDetail;
  if (exit_code >= kArchiveFirstScriptCode && exit_code <= kArchiveLastScriptCode) {
    return exit_code - kArchiveScriptCodeOffset;
  }
  return exit_code;
}

// python3 answers a missing script file with the same status as a crashing
// script, so the file is looked for first.
std::int32_t GameServer::RunScript(const std::string& params, std::int32_t& exit_code) {
  std::lock_guard<std::mutex> guard(script_lock_);
  const std::filesystem::path script =
      std::filesystem::path(settings_.python_script_path) / settings_.python_script;
  std::error_code error;
  if (settings_.python_script.empty() || !std::filesystem::is_regular_file(script, error)) {
    return kRunBatFileNotFound;
  }
  return run_bat(settings_.python_path, settings_.python_script_path, settings_.python_script, params, exit_code);
}

bool GameServer::PrepareGameEnvironment(std::int32_t input_device, const GameStartInfo& info,
                                        const std::string& language, const std::string& game_cfg_md5,
                                        std::int64_t start_cid, std::int32_t extreme_mode_level,
                                        const std::string& graphics_quality, const std::string& timezone,
                                        std::int32_t& detail) {
  env_prepare_start_ = NowSeconds();
  GameStartEnvParam param;
  param.info = info;
  param.game_cfg_md5 = game_cfg_md5;
  param.start_cid_low = static_cast<std::int32_t>(start_cid);
  param.extreme_mode_level = extreme_mode_level;
  param.graphics_quality = graphics_quality;
  param.timezone = timezone;

  std::shared_ptr<EnvPrepareRun> run;
  {
    std::lock_guard<std::mutex> guard(env_worker_lock_);
    if (env_run_) {
      std::lock_guard<std::mutex> state(env_run_->lock);
      if (!env_run_->finished) {
        ZEB_LOG(loglevel::kError) << "[StartGame] the previous environment preparation is still running";
        return false;
      }
    }
    env_worker_.Stop();  // joins the previous worker, which has finished
    run = std::make_shared<EnvPrepareRun>();
    env_run_ = run;
    // The script cannot be interrupted: the worker ignores the stop request
    // and is joined once its run has reported.
    const StoppableWorker::StartResult started = env_worker_.Start(
        [this, input_device, language, param, run](const StopToken&) {
          PrepareGameEnv(input_device, language, param, run);
        });
    if (started != StoppableWorker::StartResult::kStarted) {
      ZEB_LOG(loglevel::kError) << "[StartGame] the environment preparation worker could not be created";
      return false;
    }
  }
  if (!WaitForEnvPrepare(*run, detail)) {
    ZEB_LOG(loglevel::kError) << "[StartGame] prepare game environment timeout";
    return false;
  }
  JoinReportedEnvWorker(run);
  if (detail != 0) return false;
  env_prepare_end_ = NowSeconds();
  return true;
}

bool GameServer::WaitForEnvPrepare(EnvPrepareRun& run, std::int32_t& detail) {
  const Clock::TimePoint deadline = clock_.now() + options_.env_prepare_timeout;
  std::unique_lock<std::mutex> state(run.lock);
  while (!run.finished) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now());
    if (left.count() <= 0) return false;
    run.done.wait_for(state, std::min(left, kEnvWaitSlice));
  }
  detail = run.detail;
  return true;
}

// A worker that has reported has nothing left to do: it is joined at once,
// so that no ended thread is left behind when a failed start ends the
// process. A worker that outlived its wait stays for the next start or the
// destructor.
void GameServer::JoinReportedEnvWorker(const std::shared_ptr<EnvPrepareRun>& run) {
  std::lock_guard<std::mutex> guard(env_worker_lock_);
  if (env_run_ == run) env_worker_.Stop();
}

// A preparation script that outlived its wait is waited for here.
void GameServer::JoinEnvWorker() {
  std::lock_guard<std::mutex> guard(env_worker_lock_);
  env_worker_.Stop();
}

void GameServer::PrepareGameEnv(std::int32_t input_device, const std::string& language,
                                const GameStartEnvParam& param, const std::shared_ptr<EnvPrepareRun>& run) {
  bool took_lock = false;
  if (sync_lock_tried_) {
    ZEB_LOG(loglevel::kWarning) << "[PrepareGameEnv] already tried sync file lock.";
  } else if (settings_.synclock_path.empty()) {
    ZEB_LOG(loglevel::kWarning) << "[PrepareGameEnv] sync lock func closed.";
  } else {
    took_lock = TakeSyncLock(param.info.game_id);
  }

  EnvPrepareArgs args;
  args.zeb_id = settings_.container_id;
  args.game_path = param.info.game_pkg_path;
  args.game_sub_dir = param.info.game_key;
  args.game_xml_path = param.info.game_xml_path;
  args.use_local_game_disk = took_lock;
  args.game_id = param.info.game_id;
  args.game_render_width = param.info.render_width;
  args.game_render_height = param.info.render_height;
  args.input_device = input_device;
  args.lang = language;
  args.game_cfg_md5 = param.game_cfg_md5;
  args.extreme_mode_level = param.extreme_mode_level;
  args.graphic_level = param.graphics_quality;
  args.timezone = param.timezone;
  args.oss_cdn_url = param.info.archive_down_url;
  const std::string params = ScriptParamsText(BuildEnvPrepareParams(args));

  ZEB_LOG(loglevel::kInfo) << "[PrepareGameEnv] Call script begin";
  std::int32_t exit_code = 0;
  const std::int32_t result = RunScript(params, exit_code);
  ZEB_LOG(loglevel::kInfo) << "[PrepareGameEnv] Call script end , run jsonRoot" << MaskedScriptParams(params)
                          << " RunScript returns:" << result << "ret code:" << exit_code;
  if (result == kRunBatFileNotFound) {
    ZEB_LOG(loglevel::kWarning) << "[PrepareGameEnv] run jsonRoot" << MaskedScriptParams(params)
                               << ", file not found, will skip.";
  } else if (result == kRunBatDone && (exit_code == kScriptCrashExit || exit_code == kScriptFileNotFoundExit)) {
    ZEB_LOG(loglevel::kError) << "[PrepareGameEnv]  init pyw exception, returns:" << exit_code;
  }
  std::lock_guard<std::mutex> state(run->lock);
  run->detail = EnvPrepareDetail(result, exit_code);
  run->finished = true;
  run->done.notify_all();
}

// The lock file marks the game disk as this agent's: it is taken when its
// first line is empty or already ours.
bool GameServer::TakeSyncLock(std::int32_t game_id) {
  const std::string path =
      (std::filesystem::path(settings_.synclock_path) / (std::to_string(game_id) + ".synclock")).string();
  platform::LockedFile file(path);
  // Tried once, whether the file opens or not: a missing lock file does not
  // become a lock that a later game's preparation takes.
  sync_lock_tried_ = true;
  if (!file.IsOpen()) {
    ZEB_LOG(loglevel::kWarning) << "[PrepareGameEnv] sync lock file failed. file:" << path;
    return false;
  }
  const std::string line = file.ReadFirstLine().value_or(std::string());
  if (!line.empty() && line != kSyncLockMark) {
    ZEB_LOG(loglevel::kWarning) << "[PrepareGameEnv] sync lock file ok. but last op not by gs:" << line;
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[PrepareGameEnv] sync lock file ok. lock done";
  file.WriteAtStart(kSyncLockMark);
  sync_lock_file_ = std::move(file);
  return true;
}

bool GameServer::HandlePersonalStorage(const nux::GSMStartGame& order, const std::string& game_folder,
                                       std::int32_t& detail) {
  ScriptParams params = BeginArchiveDownloadParams(settings_.container_id);
  archive_download_start_ = NowSeconds();
  const auto& spec = order.archive_spec().downloadspec();
  if (spec.md5().empty() || spec.zippass().empty() || spec.down_cdn_url().empty()) {
    ZEB_LOG(loglevel::kError) << "download archive info is not enough";
    return false;
  }
  ArchiveDownloadSpec download;
  download.md5 = spec.md5();
  download.zip_pass = spec.zippass();
  download.down_cdn_url = spec.down_cdn_url();
  AddArchiveDownloadForm(params, game_folder, download);
  std::int32_t exit_code = 0;
  const std::int32_t result = RunScript(ScriptParamsText(params), exit_code);
  if (result == kRunBatFileNotFound) {
    ZEB_LOG(loglevel::kError) << "[GameServer::HandlePersonalStorage] RunScript error: FILE_NOT_FOUND.";
    return false;
  }
  if (result != kRunBatDone) {
    ZEB_LOG(loglevel::kError) << "[GameServer::HandlePersonalStorage] RunScript error.";
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[GameServer::HandlePersonalStorage] RunScript Done.";
  if (exit_code == kArchiveSkipped) {
    archive_download_end_ = NowSeconds();
    ZEB_LOG(loglevel::kWarning) << "[GameServer::HandlePersonalStorage] UDS Skipped.";
    return true;
  }
  if (exit_code == 0) {
    ZEB_LOG(loglevel::kInfo) << "[GameServer::HandlePersonalStorage] archive download succeeded.";
    archive_download_end_ = NowSeconds();
    return true;
  }
  ZEB_LOG(loglevel::kError) << "[GameServer::HandlePersonalStorage] RunScript exception:" << exit_code;
  detail = ArchiveDownloadDetail(exit_code);
  ZEB_LOG(loglevel::kInfo) << "[GameServer::HandlePersonalStorage] archive download failed:" << detail;
  return false;
}

void GameServer::UploadPersonalStorage() {
  if (options_.upload_personal_storage) {
    options_.upload_personal_storage();
    return;
  }
  const Q9::PROTOCOLS::StopAppStream stop = StoredStopOrder();
  const auto& upload = stop.archive_upload_spec().uploadspec();
  const GameStartInfo info = GetGameStartInfo();
  ArchiveUploadArgs args;
  args.zeb_id = settings_.container_id;
  args.sid = start_cid_.load();
  // The player's own account, from the online request the handler keeps.
  if (client_business_handler_) args.user_id = client_business_handler_->GetOnlineInfo().user_id();
  args.game_id = info.game_id;
  args.game_path = info.game_pkg_path;
  args.last_save_md5 = info.archive_md5;
  args.in_vm = settings_.is_in_vm;
  args.archive_id = std::to_string(upload.archiveid());
  args.file = upload.file();
  args.archive_password = upload.archivepassword();
  args.archive_token = upload.archivetoken();
  args.bucket = upload.ossspec().bucket();
  args.region = upload.ossspec().region();
  args.access_key_id = upload.ossspec().accesskeyid();
  args.secret_access_key = upload.ossspec().secretaccesskey();
  args.session_token = upload.ossspec().sessiontoken();
  std::int32_t exit_code = 0;
  RunScript(ScriptParamsText(BuildArchiveUploadParams(args)), exit_code);
  ZEB_LOG(loglevel::kWarning) << "[GameServer::UploadPersonalStorage] return:" << exit_code;
}

}  // namespace Zephorama::GAMESERVER
