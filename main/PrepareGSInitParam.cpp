/*
 * Fills one GSInitParam from four sources in a fixed order: start options, option XML, container
 * XML and registry. Each of the first three steps returns a result code, and the first code other
 * than kLoadOk ends the load. Both XML steps load the file through LoadConfigXml, then read keys
 * inside a try block, so a missing or unusable required key surfaces as kLoadConfigReadError. The
 * option readers share the "set" element and write straight into the param, so a failure leaves
 * the groups read before it filled. Game roots and script paths are checked between the groups and
 * have a result code of their own.
 */
#include "main/PrepareGSInitParam.h"

#include <filesystem>
#include <system_error>

#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "common/RegistryKey.h"
#include "common/SecretKeyDecrypt.h"
#include "main/CGSMain.h"
#include "main/ConfigXml.h"
#include "main/GameRoots.h"
#include "main/OptionReader.h"
#include "main/ProtectFiles.h"
#include "platform/registry_store.h"
#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace fs = std::filesystem;
using Tree = boost::property_tree::ptree;

// Lower bound applied with std::max in ReadTimers: a configured 1000 becomes 3000, while the
// default of 5000 passes unchanged.
constexpr std::uint32_t kMinBroadcastPlayerInfoInterval = 3000;
// Upper bounds applied with std::min in ReadUploads. A larger value is lowered, not refused, so it
// never fails the load.
constexpr std::uint32_t kMaxShortVideoDuration = 120000;
constexpr std::uint32_t kMaxShortVideoUploadTimeout = 60000;
constexpr std::uint32_t kMinUdpResendNum = 1;
// In seconds, unlike the millisecond field it ends up in; ReadClientTimes converts it, so 120
// becomes 120000.
constexpr std::uint32_t kDefaultNoInputSeconds = 120;

// ---- XML files ----

// Loads an XML file, logging a failure with the given file label ("local" or
// "global"); returns 0 or the loader result. A file refused by its bounds or
// its form is one that cannot be opened, with a line naming the cause first.
std::int32_t LoadConfigXml(const std::string& path, const char* label, Tree& tree) {
  // An empty path is reported as a bad start parameter (-2) and not as a read error (66), and
  // nothing is logged here.
  if (path.empty()) return kLoadBadStartParams;
  const ConfigXmlLoad load = LoadConfigXmlFile(path, tree);
  switch (load.status) {
    case ConfigXmlStatus::kOk:
      return kLoadOk;
    case ConfigXmlStatus::kMissing:
      // Missing and empty files return at once with a single log line. The cases that break out of
      // the switch share the "Can not open" line and the return below it.
      ZEB_LOG(4) << " " << label << " config file not exist...";
      return kLoadConfigReadError;
    case ConfigXmlStatus::kEmpty:
      ZEB_LOG(4) << " Can not read " << label << " config file...";
      return kLoadConfigReadError;
    case ConfigXmlStatus::kNotRegular:
      ZEB_LOG(4) << " " << label << " config file is not a regular file: " << path;
      break;
    case ConfigXmlStatus::kTooLarge:
      ZEB_LOG(4) << " " << label << " config file is larger than " << kMaxConfigFileBytes
                 << " bytes: " << path;
      break;
    case ConfigXmlStatus::kTooDeep:
      ZEB_LOG(4) << " " << label << " config file nests elements deeper than "
                 << kMaxConfigNesting << ": " << path;
      break;
    case ConfigXmlStatus::kNotXml:
      ZEB_LOG(4) << " " << label << " config file is not well-formed XML: " << load.detail;
      break;
    // No cause is logged for this status, so the shared line after the switch is the only trace of
    // it.
    case ConfigXmlStatus::kUnreadable:
      break;
  }
  ZEB_LOG(4) << " Can not open " << label << " config file...";
  return kLoadConfigReadError;
}

// ---- start options ----

std::int32_t ApplyStartParams(const StartParams& start, GSInitParam& param) {
  ZEB_LOG(2) << "Preparing initialize data from start parameters...";
  // The start mode names map to numbers here: START_GAME gives 2 and START_IDLE gives 1. An
  // unknown name ends the load before either file is opened.
  if (start.start_mode == "START_GAME") {
    param.start_mode = 2;
  } else if (start.start_mode == "START_AUTO_LOGIN") {
    // A known name that is refused all the same, with the same code as an unknown one but without
    // a log line.
    return kLoadBadStartParams;
  } else if (start.start_mode == "START_IDLE") {
    param.start_mode = 1;
  } else {
    ZEB_LOG(4) << "Game mode not supported...";
    return kLoadBadStartParams;
  }
  if (start.proc_mode == "PROC_NORMAL") {
    param.is_in_vm = false;
  } else if (start.proc_mode == "PROC_VM") {
    param.is_in_vm = true;
  } else {
    // start_mode is already written when this returns, so a refused process mode leaves the param
    // partly filled.
    return kLoadBadStartParams;
  }
  param.inputdevice = start.inputdevice;
  // -1 stands for "not given": the param then keeps the value it had before the call.
  if (start.nvgpubusid != -1) param.nvgpubusid = start.nvgpubusid;
  param.container_id = start.container_id;
  param.rawvideotoenc = start.rawvideotoenc;
  param.logdir = start.logdir;
  // The log folder comes from the start options alone. ReadStartIndexerAndLog later fills other
  // fields of log_output and must not reset this one.
  param.log_output.logdir = start.logdir;
  param.gsdesktop = start.gsdesktop;
  return kLoadOk;
}

// ---- option file: paths ----

void ReadVersionAndPaths(const OptionReader& set, GSInitParam& param) {
  // Required even though the next lines may replace it: an option file without this key fails the
  // load before the program's own version is asked for.
  param.version = set.Text("version.<xmlattr>.value");
  const std::string exe_version = GetExeVersionString();
  // The version of the executable wins; the one from the file stays only when that string is
  // empty.
  if (!exe_version.empty()) param.version = exe_version;
  param.scripts_enable = set.Bool("option.scripts.<xmlattr>.enable", true);
  param.client_net.op_token_file = set.Path("paths.op_token_file");
  param.short_video_save_path = set.Path("paths.short_video.<xmlattr>.save_path", "");
  param.synclock_path = set.Path("paths.synclock_path.<xmlattr>.path", "");
  // Only a non-empty relative path goes through CombinePath. An empty one has to stay empty, since
  // that is how an absent setting is kept.
  if (!param.short_video_save_path.empty() &&
      !platform::IsAbsolutePath(param.short_video_save_path)) {
    param.short_video_save_path = CombinePath(param.short_video_save_path, "");
  }
  // Taken over after the adjustment above, so that the client network part and the param hold the
  // same path.
  param.client_net.short_video_save_path = param.short_video_save_path;
}

// Goes through the children of runtime_protect, which must exist but may be without a protect
// entry. Paths that do not exist are logged and skipped; the others are handed to
// AddProtectPathAndMD5, which records a digest for the file or for the files below the folder. An
// exception thrown while a folder is listed is caught only in LoadOptionFile and so fails the
// whole option file.
void ReadProtectPaths(const OptionReader& set, GSInitParam& param) {
  for (const auto& [name, child] : set.Child("paths.runtime_protect").Node()) {
    if (name != "protect") continue;
    const std::string path = OptionReader(child).Path("<xmlattr>.path");
    if (!fs::exists(fs::status(path))) {  // errors other than "not found" throw
      ZEB_LOG(3) << "[PrepareGSInitParam] protect path:" << path << " not exist";
      continue;
    }
    AddProtectPathAndMD5(param, path);
  }
}

void ReadGameRootList(const OptionReader& set, GSInitParam& param) {
  for (const auto& [name, child] : set.Child("paths.games_roots").Node()) {
    // A property tree also lists attributes and XML comments as children, so children with other
    // names are passed over without a log line.
    if (name != "games_root") continue;
    std::string path = OptionReader(child).Path("<xmlattr>.path");
    if (path.empty()) {  // an empty entry would make every path a game path
      ZEB_LOG(3) << "[PrepareGSInitParam] games_root path is empty, skipped";
      continue;
    }
    // Brings both spellings to one form: "D:/games" and "D:/games/" are both stored as
    // "D:/games/".
    if (path.back() != '/') path.push_back('/');
    param.game_roots.insert(path);
  }
}

// A non-empty games_dir takes precedence, and the games_roots list is then not looked at, so it
// may be absent. Without games_dir the list element is required. Neither branch reports an empty
// result; ReadOptionKeys checks game_roots afterwards.
void ReadGameRoots(const OptionReader& set, GSInitParam& param) {
  const std::string games_dir = set.Path("paths.games_dir.<xmlattr>.value", "");
  if (!games_dir.empty()) {
    EnumLogicalDrives(games_dir, param);
  } else {
    ReadGameRootList(set, param);
  }
}

void ReadScriptPaths(const OptionReader& set, GSInitParam& param) {
  param.python_path = set.Path("paths.python_path.<xmlattr>.path");
  param.raw_video_path = set.Text("paths.raw_video");
  // The script folder has two possible sources. The "value" attribute is used when it is present
  // and converts to the narrow code page; otherwise "file" is read, and only then is "file"
  // required.
  const std::optional<std::string> value = set.Find("paths.python_script_path.<xmlattr>.value");
  // Find with ToNarrowPath is used here because Path would throw on a text that does not convert,
  // and the fallback to "file" would never be reached.
  const std::optional<std::string> narrow = value ? OptionReader::ToNarrowPath(*value) : value;
  param.python_script_path =
      narrow ? *narrow : set.Path("paths.python_script_path.<xmlattr>.file");
  param.python_script = set.Path("paths.python_script.<xmlattr>.file");
}

// ---- option file: timers, uploads, network, business services ----

void ReadTimers(const OptionReader& set, GSInitParam& param) {
  param.reload_game_list_file_interval =
      set.U32("times.reload_game_list_file_interval.<xmlattr>.value");
  param.control_event_handle_interval =
      set.U32("times.control_event_handle_interval.<xmlattr>.value");
  param.fps_check_interval = set.U32("times.fps_check_interval.<xmlattr>.value", 0);
  param.fps_warning_limit = set.U32("option.fps_warning_limit.<xmlattr>.value");
  param.wait_video_timeout = set.U32("game_start.wait_video_timeout.<xmlattr>.value");
  // Raised to the minimum when too small: 1000 in the file gives 3000, a missing key gives 5000.
  param.broadcast_player_info_interval =
      std::max(set.U32("times.broadcast_player_info_interval.<xmlattr>.value", 5000),
               kMinBroadcastPlayerInfoInterval);
  param.uds_auto_backup_first = set.U32("times.uds_auto_backup_time.<xmlattr>.first", 0);
  param.uds_auto_backup_interval = set.U32("times.uds_auto_backup_time.<xmlattr>.interval", 0);
  param.token_expire_time = set.U32("times.token_expire_time.<xmlattr>.value", 180);
}

void ReadUploads(const OptionReader& set, GSInitParam& param) {
  param.aos.aos_endpoint = set.Text("upload.aos.aos_endpoint.<xmlattr>.value");
  param.aos.aos_access_key_id = set.Text("upload.aos.aos_access_key_id.<xmlattr>.value");
  param.aos.aos_access_key_secret = set.Text("upload.aos.aos_access_key_secret.<xmlattr>.value");
  param.aos.oss_key_prefix = set.Text("upload.aos.oss_key_prefix.<xmlattr>.value");
  param.aos.aos_ca_file = set.Path("upload.aos.aos_ca_file.<xmlattr>.value", "");
  UploadCfg& upload = param.upload;
  upload.snapshot_bucket = set.Text("upload.snapshot.bucket.<xmlattr>.name");
  upload.snapshot_upload_url = set.Text("upload.snapshot.upload_url.<xmlattr>.value");
  upload.snapshot_upload_timeout = set.U32("upload.snapshot.upload_timeout.<xmlattr>.value", 4000);
  upload.snapshot_upload_interval = set.U32("upload.snapshot.upload_interval.<xmlattr>.value", 0);
  upload.snapshot_upload_retry = set.U32("upload.snapshot.upload_retry.<xmlattr>.value", 3);
  upload.short_video_bucket = set.Text("upload.short_video.bucket.<xmlattr>.name");
  // Capped at the maximum: 300000 in the file gives 120000, while a missing key gives 0, which the
  // cap leaves alone.
  upload.video_max_duration =
      std::min(set.U32("upload.short_video.video_max_duration.<xmlattr>.value", 0),
               kMaxShortVideoDuration);
  ClientNetCfg& net = param.client_net;
  net.short_video_upload_url = set.Text("upload.short_video.upload_url.<xmlattr>.value");
  net.short_video_upload_timeout =
      set.U32("upload.short_video.upload_timeout.<xmlattr>.value", 60000);
  net.short_video_web_timeout = set.U32("upload.short_video.web_timeout.<xmlattr>.value", 2000);
  // The default equals the cap, so this changes only a configured value above 60000.
  net.short_video_upload_timeout =
      std::min(net.short_video_upload_timeout, kMaxShortVideoUploadTimeout);
  // Must follow the reads into param.aos at the top of this function; placed earlier, it would
  // hand on fields not yet filled.
  net.aos = param.aos;
}

void ReadClientTimes(const OptionReader& set, ClientNetCfg& net) {
  net.heartbeat_time_limit = set.U32("times.heartbeat_time_limit.<xmlattr>.value");
  // The file gives the default no-input time-out in seconds, as the start
  // order gives its own; it is kept in milliseconds.
  net.alive_check_time_limit =
      SecondsToMs(set.U32("times.alive_check_time_limit.<xmlattr>.value", kDefaultNoInputSeconds));
  net.connected_link_hang_timeout = set.U32("times.connected_link_hang_timeout.<xmlattr>.value");
  net.client_wait_online_timeout = set.U32("times.client_wait_online_timeout.<xmlattr>.value");
  net.abnormal_disconnect_pending_wait =
      set.U32("times.abnormal_disconnect_pending_wait.<xmlattr>.value");
  // A second attribute of the same element. Both are required, so a file that gives only "value"
  // fails to load.
  net.abnormal_disconnect_pending_wait_no_vip =
      set.U32("times.abnormal_disconnect_pending_wait.<xmlattr>.no_vip");
}

void ReadNetAndUds(const OptionReader& set, GSInitParam& param) {
  ClientNetCfg& net = param.client_net;
  net.buf_cache_size = set.U32("net.buf_cache_size.<xmlattr>.value");
  net.udp_resend_interval = set.U32("net.udp_resend_interval.<xmlattr>.value", 50);
  net.udp_mtu_size = set.U32("net.udp_mtu_size.<xmlattr>.value", 548);
  net.ws_listen_address = set.Text("net.ws_listen_address.<xmlattr>.value", "");
  UdsKeepAliveCfg& uds = param.uds_keep_alive;
  // These two keys sit under "net" in the file but belong to the keep-alive settings in the param.
  uds.udp_resend_wait_time = set.U32("net.udp_resend_wait_time.<xmlattr>.value", 500);
  uds.udp_max_resend_num = set.U32("net.udp_max_resend_num.<xmlattr>.value", 1);
  // Interval, link time-out and URL have no defaults, so the uds_keep_alive element has to be
  // complete.
  uds.keep_alive_link.first = set.U32("uds.uds_keep_alive.interval.<xmlattr>.value");
  uds.keep_alive_link.second = set.U32("uds.uds_keep_alive.link_timeout.<xmlattr>.value");
  uds.keep_alive_link.url = set.Text("uds.uds_keep_alive.link_url.<xmlattr>.value");
  // A configured 0 is raised to 1, which is also the default.
  uds.udp_max_resend_num = std::max(uds.udp_max_resend_num, kMinUdpResendNum);
}

// One "<group>.<name>.<xmlattr>.value" key of op_business.
std::string BusinessKey(const std::string& group, const std::string& name) {
  // For example, "charge_time" and "charge_url" give
  // "op_business.charge_time.charge_url.<xmlattr>.value".
  return "op_business." + group + "." + name + ".<xmlattr>.value";
}

// Reads two numbers with defaults and one required URL. What first and second hold depends on the
// keys the caller names: for charge_time the time-out is first and the interval second, for
// report_online_duration it is the other way round. Swapping arguments at a call therefore goes
// unnoticed by the compiler.
void ReadTimedUrl(const OptionReader& set, const std::string& group, const char* first,
                  std::uint32_t first_default, const char* second,
                  std::uint32_t second_default, const char* url, TimedUrlCfg& cfg) {
  cfg.first = set.U32(BusinessKey(group, first), first_default);
  cfg.second = set.U32(BusinessKey(group, second), second_default);
  cfg.url = set.Text(BusinessKey(group, url));
}

// The one-number counterpart of ReadTimedUrl: the time-out may be missing, the URL may not.
void ReadTimeoutUrl(const OptionReader& set, const std::string& group, const char* timeout,
                    std::uint32_t timeout_default, const char* url, TimeoutUrlCfg& cfg) {
  cfg.timeout = set.U32(BusinessKey(group, timeout), timeout_default);
  cfg.url = set.Text(BusinessKey(group, url));
}

// Each group needs its URL, so leaving a single service out of op_business makes the whole load
// return kLoadConfigReadError.
void ReadOpBusiness(const OptionReader& set, OpBusinessCfg& op) {
  ReadTimedUrl(set, "charge_time", "charge_timeout", 1000, "charge_interval", 60000,
               "charge_url", op.charge_time);
  ReadTimedUrl(set, "charge_coin", "charge_first_start_time", 10000, "charge_timeout", 1000,
               "charge_url", op.charge_coin);
  ReadTimedUrl(set, "report_online_duration", "report_interval", 60000, "report_timeout", 1000,
               "report_url", op.report_online_duration);
  ReadTimeoutUrl(set, "verify_online", "verify_online_timeout", 1000, "verify_online_url",
                 op.verify_online);
  ReadTimeoutUrl(set, "game_business", "gamebusiness_timeout", 1000, "gamebusiness_url",
                 op.game_business);
  ReadTimeoutUrl(set, "game_to_web", "game_to_web_timeout", 1000, "game_to_web_url",
                 op.game_to_web);
  // The only business time-out without a default.
  op.illegal_behaviour.timeout =
      set.U32(BusinessKey("illegal_behaviour", "illegal_behaviour_report_timeout"));
  op.illegal_behaviour.url =
      set.Text(BusinessKey("illegal_behaviour", "illegal_behaviour_report_url"));
  ReadTimeoutUrl(set, "notice_to_web", "notice_to_web_timeout", 1000, "notice_to_web_url",
                 op.notice_to_web);
}

// ---- option file: media ----

void ReadVideoStream(const OptionReader& set, VideoStreamCfg& video) {
  video.out_raw_video = set.Bool("video.out_raw_video.<xmlattr>.enable", false);
  video.resource_mode = set.U32("video.fbc_setting.<xmlattr>.resource_mode", 0);
  video.grab_mode = set.U32("video.fbc_setting.<xmlattr>.grab_mode", 1);
  // The path is read only when the stream is enabled; otherwise es_stream_path keeps its earlier
  // value, even if the file names one.
  if (set.Bool("paths.fbc_esstream.<xmlattr>.enable", false)) {
    video.es_stream_path = set.Path("paths.fbc_esstream.<xmlattr>.path", "");
  }
  const std::string inner = "video.game_stream_inner_cfg.<xmlattr>.";
  video.type = set.U32(inner + "type", 1);
  video.gop = set.U32(inner + "gop", 125);
  video.suppressIFram = set.Bool(inner + "suppressIFram", false);
  video.i_qp_constant = set.U32(inner + "i_qp_constant", 26);
  video.no_gop_i_frame_gen_interval = set.U32(inner + "no_gop_i_frame_gen_interval", 1000);
  // Every attribute of this element has its own default, so a file without it gives 1280 by 720 at
  // 30 fps with a bitrate of 5000.
  const std::string stream = "video.default_stream.<xmlattr>.";
  video.encformat = set.U32(stream + "encformat", 1);
  video.fps = set.U32(stream + "fps", 30);
  video.bitrate = set.U32(stream + "bitrate", 5000);
  video.width = set.U32(stream + "width", 1280);
  video.height = set.U32(stream + "height", 720);
  video.profile = set.U32(stream + "profile", 0);
  video.encpreset = set.U32(stream + "encpreset", 0);
  video.bitratecontrol = set.U32(stream + "bitratecontrol", 0);
}

// False when the audios element holds nothing at all.
bool ReadAudios(const OptionReader& set, GSInitParam& param) {
  const OptionReader audios = set.Child("audios");
  // Tests for child nodes, attributes included, so an element holding only text counts as empty
  // too. One whose children are all of other names passes the test and adds no entry. A missing
  // element does not get this far, as Child throws.
  if (audios.Node().empty()) return false;
  for (const auto& [name, child] : audios.Node()) {
    if (name != "audio") continue;
    const OptionReader audio(child);
    AudioPumpCfg cfg;
    cfg.type = static_cast<std::int32_t>(audio.U32("<xmlattr>.type"));
    cfg.bitrate = audio.U32("<xmlattr>.bitrate", 32000);
    cfg.samplerate = audio.U32("<xmlattr>.samplerate");
    cfg.delay = audio.U32("<xmlattr>.delay", 2);
    cfg.recordsize = audio.U32("<xmlattr>.recordsize");
    // Entries are keyed by type, so a second audio element with the same type replaces the first.
    param.audios[cfg.type] = cfg;
    // Only type 1 needs this attribute, and it goes to the client network settings, not to the
    // audio entry.
    if (cfg.type == 1) param.client_net.pkt_cache_cnt = audio.U32("<xmlattr>.pkt_cache_cnt");
  }
  return true;
}

// Each read here has a default, so a missing upstream_video element is no error.
// DefaultUpstreamLogDir is called even when the file names a folder, because the argument is
// evaluated before the read.
void ReadUpstreamVideo(const OptionReader& set, UpstreamVideoCfg& upstream) {
  const std::string key = "video.upstream_video.<xmlattr>.";
  upstream.log_dir = set.Text(key + "log_dir", DefaultUpstreamLogDir());
  upstream.save_recv_video = set.Bool(key + "save_recv_video", false);
  upstream.save_dec_video = set.Bool(key + "save_dec_video", false);
  upstream.save_dec_audio = set.Bool(key + "save_dec_audio", false);
  upstream.horizontal_flip = set.Bool(key + "horizontal_flip", true);
  upstream.out_format = set.Text(key + "out_format", "rgb");
  upstream.use_avfilter = set.Bool(key + "use_avfilter", true);
  upstream.ring_buf_len = set.U32(key + "ring_buf_len", 10);
  upstream.enable_jitter = set.Bool(key + "enable_jitter", false);
  upstream.overlay_timestamp = set.Bool(key + "overlay_timestamp", false);
}

// No key here has a default. As both channels are read whatever the enable flag says, the desktop
// and hook elements must be complete even in a file that switches short video off.
void ReadShortVideoChannel(const OptionReader& set, const std::string& name,
                           ShortVideoChannelCfg& channel) {
  const std::string key = "video.short_video." + name + ".<xmlattr>.";
  channel.nMaxSaveSec = set.U32(key + "nMaxSaveSec");
  channel.encformat = set.U32(key + "encformat");
  channel.bitrate = set.U32(key + "bitrate");
  channel.fps = set.U32(key + "fps");
  channel.width = set.U32(key + "width");
  channel.height = set.U32(key + "height");
  channel.gop = set.U32(key + "gop");
  channel.b_count = set.U32(key + "b_count");
  channel.enable_WK = set.Bool(key + "enable_WK");
  channel.WK_RPosX = set.U32(key + "WK_RPosX");
  channel.WK_RPosY = set.U32(key + "WK_RPosY");
}

void ReadShortVideo(const OptionReader& set, const StartParams& start, GSInitParam& param) {
  param.short_video.enable = set.Bool("video.short_video.<xmlattr>.enable", true);
  // The channel number is fixed by the element name: desktop is 1 and hook is 2.
  ReadShortVideoChannel(set, "desktop", param.short_video.channels[1]);
  ReadShortVideoChannel(set, "hook", param.short_video.channels[2]);
  // These three come from the start options, not from the file, and are set only once the reads
  // before them have succeeded.
  param.siminputtest = start.siminputtest;
  param.debugfortest = start.debugfortest;
  param.testuds = start.testuds;
}

// ---- option file: game start, indexer, logs, reports, debugging ----

void ReadStartIndexerAndLog(const OptionReader& set, GSInitParam& param) {
  param.game_start.wait_game_load_max_time =
      set.U32("game_start.wait_game_load_max_time.<xmlattr>.value", 60);
  param.game_start.wait_game_load_min_time =
      set.U32("game_start.wait_game_load_min_time.<xmlattr>.value", 6);
  param.indexer.register_try_reconnect_interval =
      set.U32("times.register_try_reconnect_interval.<xmlattr>.value");
  param.indexer.register_heartbeat_interval =
      set.U32("times.register_heartbeat_interval.<xmlattr>.value");
  LogOutputCfg& log = param.log_output;
  log.important_info_to_stderr = set.Bool("log.important_info_to_stderr.<xmlattr>.enable");
  log.level = set.U32("log.level.<xmlattr>.value");
  log.redirect_stderr_to_path = set.Path("output.redirect_stderr_to_path");
}

void ReadReports(const OptionReader& set, GSInitParam& param) {
  BandwidthReportCfg& report = param.bandwidth_report;
  report.bandwidthLogPath = set.Path("bandwidthReport.share.bandwidthLogPath.<xmlattr>.value");
  report.dataCenterId = set.Text("bandwidthReport.share.dataCenterId.<xmlattr>.value");
  report.eventId = set.Text("bandwidthReport.share.eventId.<xmlattr>.value");
  // Read as a signed number with a default of 1; the three values above it are required.
  report.backupLogCompress =
      set.I32("bandwidthReport.share.backupLogCompress.<xmlattr>.value", 1);
  param.bitrate_modify_filter.enable =
      set.Bool("webrtc.bitrate_modify_filter.<xmlattr>.enable", false);
  param.bitrate_modify_filter.reserve_range =
      set.I32("webrtc.bitrate_modify_filter.<xmlattr>.reserve_range", 0);
}

// Builds the key from the name, so "save_video" reads "debuginfo.save_video.<xmlattr>.value". The
// fallback covers a missing and an unusable value alike, so debug keys cannot fail the load.
std::int32_t DebugValue(const OptionReader& set, const char* name, std::uint32_t fallback) {
  return static_cast<std::int32_t>(
      set.U32(std::string("debuginfo.") + name + ".<xmlattr>.value", fallback));
}

// Collects the values first and hands them over in one Set call. The target is process-wide and
// not part of the param, so a later failure in the container file does not undo it. play_token is
// the one value that defaults to 1.
void ReadDebugInfo(const OptionReader& set) {
  DebugInfoValues debug;
  debug.save_video = DebugValue(set, "save_video", 0);
  debug.save_audio = DebugValue(set, "save_audio", 0);
  debug.log_cap_encode_delay = DebugValue(set, "log_cap_encode_delay", 0);
  debug.log_share_bw = DebugValue(set, "log_share_bw", 0);
  debug.log_opDevice = DebugValue(set, "log_opDevice", 0);
  debug.play_token = DebugValue(set, "play_token", 1);
  debug.local_gameconfig = DebugValue(set, "local_gameconfig", 0);
  DebugInfoSettings::instance().Set(debug);
}

// Every key below the root element, in reading order. Throws on a missing or
// unusable required value.
std::int32_t ReadOptionKeys(const StartParams& start, const Tree& tree, GSInitParam& param) {
  const OptionReader set = OptionReader(tree).Child("set");
  ReadVersionAndPaths(set, param);
  ReadProtectPaths(set, param);
  ReadGameRoots(set, param);
  // Checked before the remaining keys are read, so a file that lacks both game roots and, say, a
  // timer value returns 74 and not 66.
  if (param.game_roots.empty()) {
    ZEB_LOG(4) << "game root is empty.............";
    return kLoadNoGameRootOrScript;
  }
  ReadScriptPaths(set, param);
  // Catches paths that are present but empty, giving 74. A missing required path has already
  // thrown in ReadScriptPaths and gives 66.
  if (param.python_path.empty() || param.python_script_path.empty() ||
      param.python_script.empty()) {
    ZEB_LOG(4) << "Scripts runner has empty path.............";
    return kLoadNoGameRootOrScript;
  }
  ReadTimers(set, param);
  ReadUploads(set, param);
  ReadClientTimes(set, param.client_net);
  ReadNetAndUds(set, param);
  ReadOpBusiness(set, param.op_business);
  ReadVideoStream(set, param.video);
  if (!ReadAudios(set, param)) {
    ZEB_LOG(4) << "AudioCfg list is empty...";
    return kLoadConfigReadError;
  }
  ReadUpstreamVideo(set, param.upstream_video);
  ReadShortVideo(set, start, param);
  ReadStartIndexerAndLog(set, param);
  ReadReports(set, param);
  // Kept last so that an option file failing on an earlier key leaves the process-wide debug
  // settings as they were.
  ReadDebugInfo(set);
  return kLoadOk;
}

std::int32_t LoadOptionFile(const StartParams& start, const std::string& path,
                            GSInitParam& param) {
  ZEB_LOG(2) << "Preparing initialize data from local config file...";
  // Readers keep only a pointer to their node, so this tree has to outlive them all; what they
  // return is held by value in the param.
  Tree tree;
  const std::int32_t loaded = LoadConfigXml(path, "local", tree);
  if (loaded != kLoadOk) return loaded;
  try {
    // The catch takes any std::exception, so file-system errors from the protected paths end up as
    // the same code as a ConfigReadError.
    return ReadOptionKeys(start, tree, param);
  } catch (const std::exception& error) {
    ZEB_LOG(4) << "read config exception:" << error.what();
    return kLoadConfigReadError;
  }
}

// ---- container file and registry ----

void ReadContainerKeys(const Tree& tree, IndexerParams& indexer) {
  const OptionReader container = OptionReader(tree).Child("container");
  indexer.access_key_id = container.Text("access_key_id");
  const std::string stored = container.Text("secret_access_key");
  // An empty result means the stored text is not an encrypted key. It is then used as it stands,
  // so a container file may hold the key in either form. The log lines tell which case applied but
  // do not print the key.
  std::string plain = DecryptSecretKey(stored);
  if (!plain.empty()) {
    indexer.secret_access_key = std::move(plain);
    ZEB_LOG(2) << "sk decrypt successful!";
  } else {
    indexer.secret_access_key = stored;
    ZEB_LOG(2) << "sk does not require decryption";
  }
}

// Same pattern as LoadOptionFile, with the label "global" in the log. Both container keys and the
// container element itself are required.
std::int32_t LoadContainerFile(const std::string& path, IndexerParams& indexer) {
  ZEB_LOG(2) << "Preparing initialize data from global config file...";
  Tree tree;
  const std::int32_t loaded = LoadConfigXml(path, "global", tree);
  if (loaded != kLoadOk) return loaded;
  try {
    ReadContainerKeys(tree, indexer);
  } catch (const std::exception& error) {
    ZEB_LOG(4) << "read config exception:" << error.what();
    return kLoadConfigReadError;
  }
  return kLoadOk;
}

// Reports no result: the caller goes on whatever is found here. Both values are read from one key
// under the local machine root.
void ReadRegistry(IndexerParams& indexer) {
  // A reader opens the key; it does not create it.
  RegistryKey key(platform::LocalMachineRoot(), "SOFTWARE\\zephorama",
                  platform::kRegistryKeyAllAccess, false);
  key.QueryString("indexer", indexer.indexer_url);
  key.QueryString("refresh_token", indexer.refresh_url);
  // One empty value is enough for this line, but it is only logged, and the load still ends with
  // kLoadOk.
  if (indexer.indexer_url.empty() || indexer.refresh_url.empty()) {
    ZEB_LOG(4) << "param read from regedit is not enough";
  }
  ZEB_LOG(2) << "registry read Indexer addr = " << indexer.indexer_url
             << ",refresh token = " << indexer.refresh_url;
  key.Close();
}

}  // namespace

// Runs the steps as a chain in which result carries the first failure past the remaining ones. The
// registry is read only after both files have loaded, and the project flag is set last, so a
// failed load leaves both flags untouched.
std::int32_t PrepareGSInitParam(const StartParams& start, const std::string& option_path,
                                const std::string& container_path, GSInitParam& param) {
  std::int32_t result = ApplyStartParams(start, param);
  if (result == kLoadOk) result = LoadOptionFile(start, option_path, param);
  if (result == kLoadOk) result = LoadContainerFile(container_path, param.indexer);
  if (result != kLoadOk) return result;
  ReadRegistry(param.indexer);
  param.client_net.proj_flag = kProjectFlag;
  param.indexer.proj_flag = kProjectFlag;
  return kLoadOk;
}

}  // namespace Zephorama::GAMESERVER
