#pragma once
// The settings records held by GSInitParam, filled from the option file, the
// container file and the registry. Initial values are those of a fresh
// record; the loader overwrites every member a key names.
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace Zephorama::GAMESERVER {

// Two time values and an address; what the values mean depends on the use
// (interval and time-out of a keep-alive link, of a charge report, ...).
struct TimedUrlCfg {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::string url;
};

// A time-out and an address.
struct TimeoutUrlCfg {
  std::uint32_t timeout = 0;
  std::string url;
};

struct UploadCfg {
  std::string snapshot_bucket;
  std::string snapshot_upload_url;
  std::uint32_t snapshot_upload_timeout = 0;
  std::uint32_t snapshot_upload_interval = 0;
  std::uint32_t snapshot_upload_retry = 0;
  std::string short_video_bucket;
  std::uint32_t video_max_duration = 0;
};

// Object-storage account; aos_access_key_secret is a credential.
struct AosCfg {
  std::string aos_endpoint;
  std::string aos_access_key_id;
  std::string aos_access_key_secret;
  std::string oss_key_prefix;
  // Trust anchors for a private endpoint's certificate; empty: the system's store.
  std::string aos_ca_file;
};

struct GameStartCfg {
  std::uint32_t wait_game_load_max_time = 0;
  std::uint32_t wait_game_load_min_time = 0;
  std::int32_t capture_mode = 0;  // no key fills it
};

struct UdsKeepAliveCfg {
  std::uint32_t udp_resend_wait_time = 0;
  std::uint32_t udp_max_resend_num = 0;
  TimedUrlCfg keep_alive_link;  // interval, link_timeout, link_url
};

struct OpBusinessCfg {
  TimedUrlCfg charge_time;             // charge_timeout, charge_interval, charge_url
  TimedUrlCfg charge_coin;             // charge_first_start_time, charge_timeout, charge_url
  TimedUrlCfg report_online_duration;  // report_interval, report_timeout, report_url
  TimeoutUrlCfg verify_online;
  TimeoutUrlCfg game_business;
  TimeoutUrlCfg game_to_web;
  TimeoutUrlCfg illegal_behaviour;
  TimeoutUrlCfg notice_to_web;
};

// A time-out given in seconds as kept in milliseconds; one too long for 32
// bits keeps the longest that fits rather than wrapping to a short one.
inline std::uint32_t SecondsToMs(std::uint32_t seconds) {
  constexpr std::uint64_t kMsPerSecond = 1000;
  const std::uint64_t ms = std::uint64_t{seconds} * kMsPerSecond;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

struct ClientNetCfg {
  std::uint32_t proj_flag = 0;
  std::uint32_t buf_cache_size = 0;  // media buffers per player
  std::uint32_t heartbeat_time_limit = 0;
  // The default no-input time-out in ms (the option file gives seconds); 0:
  // no default, a player is then judged only by the start order's time-out.
  std::uint32_t alive_check_time_limit = 0;
  std::uint32_t connected_link_hang_timeout = 0;
  std::uint32_t client_wait_online_timeout = 0;
  std::uint32_t abnormal_disconnect_pending_wait = 0;
  std::uint32_t abnormal_disconnect_pending_wait_no_vip = 0;
  bool disable_no_input_timeout = false;  // no key fills it
  std::uint32_t pkt_cache_cnt = 1;        // from the audio setting of type 1
  std::string op_token_file;
  std::string short_video_save_path;
  std::uint32_t udp_resend_interval = 0;
  std::uint32_t udp_mtu_size = 0;
  // The one local address the player websocket listens on; empty: every address.
  std::string ws_listen_address;
  AosCfg aos;
  std::string short_video_upload_url;
  std::uint32_t short_video_upload_timeout = 0;
  std::uint32_t short_video_web_timeout = 0;
};

struct IndexerParams {
  std::uint32_t proj_flag = 0;
  std::uint32_t register_try_reconnect_interval = 0;
  std::uint32_t register_heartbeat_interval = 0;
  std::string indexer_url;        // registry value "indexer"
  std::string refresh_url;        // registry value "refresh_token"
  std::string access_key_id;      // container file
  std::string secret_access_key;  // container file, decrypted; a credential
};

struct VideoStreamCfg {
  // Inner stream.
  std::uint32_t type = 1;
  std::uint32_t gop = 125;
  bool suppressIFram = false;
  std::uint32_t i_qp_constant = 26;
  std::uint32_t no_gop_i_frame_gen_interval = 0;
  // Default stream.
  std::uint32_t encformat = 1;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 6000;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t profile = 0;
  std::uint32_t encpreset = 0;
  std::uint32_t bitratecontrol = 0;
  // Capture.
  bool out_raw_video = false;
  std::string es_stream_path;
  std::uint32_t grab_mode = 0;
  std::uint32_t resource_mode = 0;
};

struct AudioPumpCfg {
  std::int32_t type = 0;  // also the key in GSInitParam::audios
  std::uint32_t bitrate = 32000;
  std::uint32_t samplerate = 44100;
  std::uint32_t delay = 2;
  std::uint32_t recordsize = 4096;
};

struct BitrateModifyFilterCfg {
  bool enable = false;
  std::int32_t reserve_range = 0;
};

struct UpstreamVideoCfg {
  UpstreamVideoCfg();

  bool save_recv_video = false;
  bool save_dec_video = false;
  bool save_dec_audio = false;
  std::string log_dir;  // "C:\JV-GameServer\logs\gs\" below the system root
  bool horizontal_flip = false;
  std::string out_format = "rgba";
  bool use_avfilter = false;
  std::uint32_t ring_buf_len = 10;
  bool enable_jitter = false;
  bool overlay_timestamp = false;
};

// The default of UpstreamVideoCfg::log_dir, ending in '/'.
std::string DefaultUpstreamLogDir();

struct ShortVideoChannelCfg {
  std::uint32_t nMaxSaveSec = 60;
  std::uint32_t encformat = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 3000;
  std::uint32_t width = 848;
  std::uint32_t height = 480;
  std::uint32_t gop = 125;
  std::uint32_t b_count = 0;
  bool enable_WK = true;
  std::uint32_t WK_RPosX = 50;
  std::uint32_t WK_RPosY = 50;
};

struct ShortVideoCfg {
  bool enable = true;
  std::map<std::int32_t, ShortVideoChannelCfg> channels;  // 1 "desktop", 2 "hook"
};

struct LogOutputCfg {
  bool important_info_to_stderr = false;
  std::uint32_t level = 0;
  std::string logdir;
  std::string redirect_stderr_to_path;  // empty: stderr stays where it is
};

struct BandwidthReportCfg {
  std::string bandwidthLogPath;
  std::string eventId;
  std::string dataCenterId;
  std::int32_t backupLogCompress = 0;
};

}  // namespace Zephorama::GAMESERVER
