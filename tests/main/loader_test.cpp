/*
 * Runs PrepareGSInitParam on edited copies of a sample option file and checks the return code, the
 * filled record and the log lines. A test states its input as small edits on the parsed XML tree;
 * Load applies them in order, writes the tree to a temporary file and runs the loader on it. The
 * container file, the registry values and the cipher settings lie outside that file and outlive a
 * test, so the fixture resets them before each one. The record is a fixture member that successive
 * loads share, so a test that loads more than once resets it in between.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <functional>

#include "common/DebugInfoSettings.h"
#include "common/ConfigCipherSettings.h"
#include "main/PrepareGSInitParam.h"
#include "platform/registry_store.h"
#include "test_support.h"

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using namespace zeb_test;
using Tree = boost::property_tree::ptree;
using Edit = std::function<void(Tree&)>;

namespace {

// The parser keeps the attributes of an element in a child named "<xmlattr>", which is why the
// keys in this file contain that step. A file that can't be parsed throws and so fails the test.
Tree ReadSample(const fs::path& path) {
  Tree tree;
  boost::property_tree::read_xml(path.string(), tree);
  return tree;
}

void WriteTree(const Tree& tree, const std::string& path) {
  boost::property_tree::write_xml(path, tree);
}

// Removes the element or attribute at a dotted key below `set`.
Edit Erase(const std::string& key) {
  // The key is captured by value, because the edit runs later, inside Load. It is split at its
  // last dot: "times.token_expire_time" removes "token_expire_time" from "set.times", while
  // "webrtc" has no dot and is removed from "set" itself.
  return [key](Tree& tree) {
    const std::size_t dot = key.rfind('.');
    // get_child follows the first child of a name, so "audios.audio.<xmlattr>.pkt_cache_cnt"
    // touches the first audio element alone. A missing parent throws and fails the test.
    Tree& parent = dot == std::string::npos
                       ? tree.get_child("set")
                       : tree.get_child(Tree::path_type("set." + key.substr(0, dot), '.'));
    // erase drops each direct child of that name and does nothing when there is none, so a
    // misspelt last step goes unnoticed here.
    parent.erase(key.substr(dot == std::string::npos ? 0 : dot + 1));
  };
}

Edit Put(const std::string& key, const std::string& value) {
  // put overwrites an existing value and creates missing steps on the way, so an edit can also add
  // an element that the sample lacks. Where several elements share a name, the first one is
  // changed.
  return [key, value](Tree& tree) { tree.put(Tree::path_type("set." + key, '.'), value); };
}

// Replaces the children of a list element with `count` children `name` whose
// attribute `attribute` takes the given values.
Edit List(const std::string& key, const std::string& name, const std::string& attribute,
          std::vector<std::string> values) {
  // The list element has to exist already, since get_child throws otherwise. clear also drops its
  // own attributes and comments.
  return [=](Tree& tree) {
    Tree& list = tree.get_child(Tree::path_type("set." + key, '.'));
    list.clear();
    for (const std::string& value : values) {
      Tree child;
      child.put(Tree::path_type("<xmlattr>." + attribute, '.'), value);
      // push_back keeps the order and allows repeated names. With put, each value would overwrite
      // the one before, and tests of duplicates would see a single child.
      list.push_back({name, child});
    }
  };
}

// Start options for a normal game start. The mode, container id and bus id differ from the values
// of a fresh record (2 against 1, 123 against -1, 3 against -1), so a member that was not copied
// shows up. The result is a separate object that a test may alter in one field.
zg::StartParams GameStart() {
  zg::StartParams start;
  start.start_mode = "START_GAME";
  start.proc_mode = "PROC_NORMAL";
  start.container_id = 123;
  start.game = 42;
  start.logdir = "/final/log/20240305/123";
  start.inputdevice = 1;
  start.nvgpubusid = 3;
  start.gsdesktop = "Desk2";
  start.siminputtest = true;
  return start;
}

// Fixture that owns one option file, one container file and one record. GoogleTest builds a new
// object for each test, so param_ starts with its constructor values, but the files below the
// system root and the cipher settings are shared by the tests of the process.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    option_path_ = folder_ / "option.xml";
    container_path_ = (SystemRoot() / "qz-config" / "container_config.xml").string();
    // The container file is written from the sample again for each test, because the decryption
    // test overwrites it in place.
    WriteFile(container_path_, ReadFile(SampleContainerFile()));
    WriteRegistry("http://127.0.0.1:7000/indexer", "http://127.0.0.1:7000/token");
    zg::ConfigCipherSettings::instance().Clear();
  }
  // The cipher key set by the decryption test is process-wide. It is cleared after a test as well
  // as before one, so that it reaches neither later tests of this fixture nor tests outside it.
  void TearDown() override {
    fs::remove(container_path_);
    zg::ConfigCipherSettings::instance().Clear();
  }

  // An empty argument leaves its value out of the key altogether, which is how a test gets a
  // registry with one of the two addresses. A failed ASSERT returns from this helper alone; the
  // calling function carries on, with the test marked as failed.
  static void WriteRegistry(const std::string& indexer, const std::string& refresh) {
    // The whole store is removed first, so a value from an earlier call can't survive one that
    // leaves it out.
    fs::remove_all(SystemRoot() / "etc");
    zp::RegistryHandle key;
    ASSERT_TRUE(zp::CreateRegistryKey(zp::LocalMachineRoot(), "SOFTWARE\\zephorama",
                                      zp::kRegistryKeyAllAccess, nullptr, key));
    if (!indexer.empty()) {
      ASSERT_TRUE(zp::WriteRegistryString(key, "indexer", indexer));
    }
    if (!refresh.empty()) {
      ASSERT_TRUE(zp::WriteRegistryString(key, "refresh_token", refresh));
    }
  }

  // Loads the sample option file with the edits applied.
  std::int32_t Load(std::initializer_list<Edit> edits, const zg::StartParams& start = GameStart()) {
    // The sample is read again on each call, so edits don't add up over several loads. Within one
    // call a later edit sees the result of the earlier ones.
    Tree tree = ReadSample(SampleOptionFile());
    for (const Edit& edit : edits) edit(tree);
    WriteTree(tree, option_path_);
    return zg::PrepareGSInitParam(start, option_path_, container_path_, param_);
  }

  TempFolder folder_{"loader"};
  std::string option_path_;
  std::string container_path_;
  // Load doesn't reset this record. A member that a second load fails to write would still show
  // the value of the first.
  zg::GSInitParam param_;
};

}  // namespace

// Pins the values that exist before a load. Several differ from what the loader stores for a
// left-out key: bitrate 6000 against 5000, grab_mode 0 against 1, out_format "rgba" against "rgb",
// play_token 0 against 1. Keep them apart, since the test of left-out keys relies on the
// difference to show that the loader wrote its default.
TEST(GSInitParam, FreshRecordHoldsTheConstructorValues) {
  const zg::GSInitParam param;
  EXPECT_EQ(param.container_id, -1);
  EXPECT_EQ(param.start_mode, 1);
  EXPECT_FALSE(param.is_in_vm);
  EXPECT_TRUE(param.scripts_enable);
  EXPECT_EQ(param.nvgpubusid, -1);
  EXPECT_EQ(param.client_net.pkt_cache_cnt, 1u);
  EXPECT_EQ(param.video.bitrate, 6000u);
  EXPECT_EQ(param.video.grab_mode, 0u);
  EXPECT_EQ(param.video.no_gop_i_frame_gen_interval, 0u);
  EXPECT_EQ(param.upstream_video.out_format, "rgba");
  EXPECT_EQ(param.upstream_video.log_dir,
            (SystemRoot() / "JV-GameServer" / "logs" / "gs").string() + "/");
  EXPECT_TRUE(param.short_video.enable);
  EXPECT_TRUE(param.short_video.channels.empty());
  EXPECT_TRUE(param.game_roots.empty() && param.protect_files.empty() && param.audios.empty());
  EXPECT_TRUE(param.logdir.empty() && param.version.empty());
  const zg::AudioPumpCfg audio;
  EXPECT_EQ(audio.bitrate, 32000u);
  EXPECT_EQ(audio.samplerate, 44100u);
  const zg::DebugInfoValues debug;
  EXPECT_EQ(debug.play_token, 0);
}

TEST_F(Loader, SampleConfigurationLoadsIntoTheExpectedParam) {
  RuntimeLogWatch watch;
  // The load must succeed before members are compared, because a failed one can return with the
  // record partly filled.
  ASSERT_EQ(Load({}), 0);
  const zg::GSInitParam& p = param_;
  // Start options.
  EXPECT_EQ(p.start_mode, 2);
  EXPECT_FALSE(p.is_in_vm);
  EXPECT_EQ(p.container_id, 123);
  EXPECT_EQ(p.inputdevice, 1);
  EXPECT_EQ(p.nvgpubusid, 3);
  EXPECT_EQ(p.logdir, "/final/log/20240305/123");
  // The final log folder comes from the start options and is stored twice. The same holds for
  // other settings below, such as the short-video path and the storage settings, so the copies are
  // checked too.
  EXPECT_EQ(p.log_output.logdir, p.logdir);
  EXPECT_EQ(p.gsdesktop, "Desk2");
  EXPECT_TRUE(p.siminputtest);
  EXPECT_FALSE(p.debugfortest);
  // Paths and scripts.
  EXPECT_EQ(p.version, "()");  // the executable's version text wins
  EXPECT_EQ(p.client_net.op_token_file, "/var/lib/zephorama/op_token.txt");
  EXPECT_EQ(p.short_video_save_path, "/var/lib/zephorama/short_video");
  EXPECT_EQ(p.client_net.short_video_save_path, p.short_video_save_path);
  EXPECT_TRUE(p.synclock_path.empty());
  EXPECT_TRUE(p.protect_files.empty());
  // The sample names no games folder to search for, so its listed root is taken over directly,
  // ending in a separator.
  EXPECT_EQ(p.game_roots, (std::set<std::string>{"/opt/zephorama/games/"}));
  EXPECT_EQ(p.python_path, "/usr/bin/");
  EXPECT_EQ(p.raw_video_path, "/var/lib/zephorama/raw_video.yuv");
  EXPECT_EQ(p.python_script_path, "/opt/zephorama/scripts/");
  EXPECT_EQ(p.python_script, "gs_script.py");
  // Timers and services.
  EXPECT_EQ(p.reload_game_list_file_interval, 60000u);
  EXPECT_EQ(p.control_event_handle_interval, 100u);
  EXPECT_EQ(p.fps_warning_limit, 20u);
  EXPECT_EQ(p.wait_video_timeout, 30000u);
  EXPECT_EQ(p.uds_auto_backup_first, 600000u);
  EXPECT_EQ(p.uds_auto_backup_interval, 1800000u);
  EXPECT_EQ(p.client_net.abnormal_disconnect_pending_wait_no_vip, 10000u);
  EXPECT_EQ(p.aos.aos_access_key_secret, "sample-aos-key-secret");
  EXPECT_EQ(p.client_net.aos.aos_endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(p.upload.short_video_bucket, "short-videos");
  EXPECT_EQ(p.client_net.short_video_upload_timeout, 30000u);
  EXPECT_EQ(p.client_net.buf_cache_size, 64u);
  EXPECT_TRUE(p.client_net.ws_listen_address.empty());
  EXPECT_EQ(p.uds_keep_alive.udp_max_resend_num, 3u);
  EXPECT_EQ(p.uds_keep_alive.keep_alive_link.first, 10000u);
  EXPECT_EQ(p.uds_keep_alive.keep_alive_link.second, 3000u);
  EXPECT_EQ(p.op_business.charge_coin.first, 10000u);
  EXPECT_EQ(p.op_business.charge_coin.url, "http://127.0.0.1:8080/charge/coin");
  EXPECT_EQ(p.op_business.notice_to_web.url, "http://127.0.0.1:8080/notice/to_web");
  // Media.
  EXPECT_EQ(p.video.fps, 60u);
  EXPECT_EQ(p.video.bitrate, 8000u);
  EXPECT_EQ(p.video.width, 1920u);
  EXPECT_EQ(p.video.grab_mode, 1u);
  EXPECT_TRUE(p.video.es_stream_path.empty());  // fbc_esstream is disabled
  // The size is asserted before the entries are read, since at() throws for a missing key. The map
  // is keyed by the audio type and not by position, so the entries are 1 and 2.
  ASSERT_EQ(p.audios.size(), 2u);
  EXPECT_EQ(p.audios.at(1).bitrate, 64000u);
  EXPECT_EQ(p.audios.at(2).bitrate, 32000u);
  EXPECT_EQ(p.audios.at(2).type, 2);
  // This count is taken from the audio entry of type 1. Without such an entry the member stays at
  // 1, as AudioListRules shows.
  EXPECT_EQ(p.client_net.pkt_cache_cnt, 4u);
  EXPECT_EQ(p.upstream_video.log_dir, "/var/log/zephorama/upstream/");
  ASSERT_EQ(p.short_video.channels.size(), 2u);
  EXPECT_EQ(p.short_video.channels.at(2).nMaxSaveSec, 30u);
  EXPECT_FALSE(p.short_video.channels.at(2).enable_WK);
  EXPECT_EQ(p.short_video.channels.at(1).width, 848u);
  // Start, logs, reports.
  EXPECT_EQ(p.game_start.wait_game_load_max_time, 60u);
  EXPECT_EQ(p.indexer.register_heartbeat_interval, 10000u);
  EXPECT_EQ(p.log_output.level, 2u);
  EXPECT_TRUE(p.log_output.redirect_stderr_to_path.empty());
  EXPECT_EQ(p.bandwidth_report.dataCenterId, "dc-sample");
  EXPECT_EQ(p.bandwidth_report.backupLogCompress, 1);
  // Container file, registry, project flag.
  EXPECT_EQ(p.indexer.access_key_id, "sample-access-key-id");
  EXPECT_EQ(p.indexer.secret_access_key, "sample-secret-access-key");
  EXPECT_EQ(p.indexer.indexer_url, "http://127.0.0.1:7000/indexer");
  EXPECT_EQ(p.indexer.refresh_url, "http://127.0.0.1:7000/token");
  // The flag is handed to both the client network settings and the indexer settings, and the two
  // have to agree.
  EXPECT_EQ(p.client_net.proj_flag, 0x56415551u);
  EXPECT_EQ(p.indexer.proj_flag, 0x56415551u);
  EXPECT_TRUE(watch.Saw("sk does not require decryption"));
  EXPECT_TRUE(watch.Saw("registry read Indexer addr = http://127.0.0.1:7000/indexer,refresh "
                        "token = http://127.0.0.1:7000/token"));
}

TEST_F(Loader, LeftOutOptionalKeysTakeTheirDefaults) {
  // The optional keys are left out in a single load, so a result of 0 shows that none of them is
  // required. Of video.short_video just the attributes go, because its hook child is required even
  // while the feature is disabled.
  ASSERT_EQ(Load({Erase("option.scripts"), Erase("paths.short_video"),
                  Erase("times.fps_check_interval"), Erase("times.broadcast_player_info_interval"),
                  Erase("times.token_expire_time"), Erase("times.alive_check_time_limit"),
                  Erase("upload.snapshot.upload_timeout"), Erase("upload.snapshot.upload_retry"),
                  Erase("upload.short_video.upload_timeout"),
                  Erase("upload.short_video.web_timeout"), Erase("net.udp_resend_interval"),
                  Erase("net.udp_mtu_size"), Erase("net.udp_max_resend_num"), Erase("net.ws_listen_address"),
                  Erase("op_business.charge_time.charge_interval"),
                  Erase("op_business.report_online_duration.report_interval"),
                  Erase("video.fbc_setting"), Erase("video.game_stream_inner_cfg"),
                  Erase("video.default_stream"), Erase("video.upstream_video"),
                  Erase("video.short_video.<xmlattr>"), Erase("game_start.wait_game_load_max_time"),
                  Erase("game_start.wait_game_load_min_time"),
                  Erase("bandwidthReport.share.backupLogCompress"), Erase("webrtc"),
                  Erase("debuginfo")}),
            0);
  const zg::GSInitParam& p = param_;
  EXPECT_TRUE(p.scripts_enable);
  EXPECT_TRUE(p.short_video_save_path.empty());
  EXPECT_EQ(p.fps_check_interval, 0u);
  EXPECT_EQ(p.broadcast_player_info_interval, 5000u);
  EXPECT_EQ(p.token_expire_time, 180u);
  EXPECT_EQ(p.client_net.alive_check_time_limit, 120000u);  // two minutes
  EXPECT_EQ(p.upload.snapshot_upload_timeout, 4000u);
  EXPECT_EQ(p.upload.snapshot_upload_retry, 3u);
  EXPECT_EQ(p.client_net.short_video_upload_timeout, 60000u);
  EXPECT_EQ(p.client_net.short_video_web_timeout, 2000u);
  EXPECT_EQ(p.client_net.udp_resend_interval, 50u);
  EXPECT_EQ(p.client_net.udp_mtu_size, 548u);
  EXPECT_TRUE(p.client_net.ws_listen_address.empty());  // every address
  EXPECT_EQ(p.uds_keep_alive.udp_max_resend_num, 1u);
  EXPECT_EQ(p.op_business.charge_time.second, 60000u);
  EXPECT_EQ(p.op_business.report_online_duration.first, 60000u);
  // Key defaults win over the constructor values.
  EXPECT_EQ(p.video.grab_mode, 1u);
  EXPECT_EQ(p.video.resource_mode, 0u);
  EXPECT_EQ(p.video.no_gop_i_frame_gen_interval, 1000u);
  EXPECT_EQ(p.video.encformat, 1u);
  EXPECT_EQ(p.video.fps, 30u);
  EXPECT_EQ(p.video.bitrate, 5000u);
  EXPECT_EQ(p.video.width, 1280u);
  EXPECT_EQ(p.video.height, 720u);
  EXPECT_EQ(p.video.profile, 0u);
  EXPECT_TRUE(p.upstream_video.horizontal_flip);
  EXPECT_TRUE(p.upstream_video.use_avfilter);
  EXPECT_EQ(p.upstream_video.out_format, "rgb");
  EXPECT_EQ(p.upstream_video.log_dir, zg::DefaultUpstreamLogDir());
  EXPECT_TRUE(p.short_video.enable);
  EXPECT_EQ(p.game_start.wait_game_load_max_time, 60u);
  EXPECT_EQ(p.game_start.wait_game_load_min_time, 6u);
  EXPECT_EQ(p.bandwidth_report.backupLogCompress, 1);
  EXPECT_FALSE(p.bitrate_modify_filter.enable);
  // The debug values are not part of param_ but sit in a process-wide object. With the debuginfo
  // section gone, the load still has to write them, which play_token shows by being 1.
  const zg::DebugInfoValues debug = zg::DebugInfoSettings::instance().Get();
  EXPECT_EQ(debug.play_token, 1);
  EXPECT_EQ(debug.save_video + debug.save_audio + debug.log_cap_encode_delay +
                debug.log_share_bw + debug.log_opDevice + debug.local_gameconfig,
            0);
}

TEST_F(Loader, ClampsAndUnreadableOptionalValues) {
  struct Case {
    const char* key;
    const char* value;
    // Picks the member to compare, so one table can cover limits that live in different parts of
    // the record.
    std::function<std::uint32_t(const zg::GSInitParam&)> member;
    std::uint32_t stored;
  };
  const auto broadcast = [](const zg::GSInitParam& p) { return p.broadcast_player_info_interval; };
  const auto duration = [](const zg::GSInitParam& p) { return p.upload.video_max_duration; };
  const auto upload = [](const zg::GSInitParam& p) {
    return p.client_net.short_video_upload_timeout;
  };
  const auto resend = [](const zg::GSInitParam& p) { return p.uds_keep_alive.udp_max_resend_num; };
  const auto no_input = [](const zg::GSInitParam& p) { return p.client_net.alive_check_time_limit; };
  // The broadcast interval has a floor: 2999 becomes 3000 and 3001 stays. Unreadable text gives
  // the default of 5000 instead, not the floor. The durations have ceilings, so 200000 becomes
  // 120000 and an upload time-out of 90000 becomes 60000. "5x" is not read as 5 but counts as
  // unreadable and gives 1. For the inactivity limit, 4294968 seconds are 4294968000 ms, which is
  // 705 above the 32-bit maximum; wrapping would leave 704 ms.
  const Case cases[] = {
      // Seconds in the file, milliseconds in the record; too many seconds
      // for 32-bit milliseconds keep the longest time-out, not a wrapped one.
      {"times.alive_check_time_limit.<xmlattr>.value", "120", no_input, 120000},
      {"times.alive_check_time_limit.<xmlattr>.value", "0", no_input, 0},
      {"times.alive_check_time_limit.<xmlattr>.value", "4294968", no_input, 4294967295u},
      {"times.broadcast_player_info_interval.<xmlattr>.value", "1000", broadcast, 3000},
      {"times.broadcast_player_info_interval.<xmlattr>.value", "2999", broadcast, 3000},
      {"times.broadcast_player_info_interval.<xmlattr>.value", "3000", broadcast, 3000},
      {"times.broadcast_player_info_interval.<xmlattr>.value", "3001", broadcast, 3001},
      {"times.broadcast_player_info_interval.<xmlattr>.value", "abc", broadcast, 5000},
      {"upload.short_video.video_max_duration.<xmlattr>.value", "200000", duration, 120000},
      {"upload.short_video.video_max_duration.<xmlattr>.value", "120000", duration, 120000},
      {"upload.short_video.upload_timeout.<xmlattr>.value", "90000", upload, 60000},
      {"upload.short_video.upload_timeout.<xmlattr>.value", "-1", upload, 60000},
      {"net.udp_max_resend_num.<xmlattr>.value", "0", resend, 1},
      {"net.udp_max_resend_num.<xmlattr>.value", "5x", resend, 1},
  };
  for (const Case& c : cases) {
    zg::GSInitParam fresh;
    // Reset for each row, or a value stored by the row before could pass for the result of this
    // one.
    param_ = fresh;
    ASSERT_EQ(Load({Put(c.key, c.value)}), 0) << c.key;
    EXPECT_EQ(c.member(param_), c.stored) << c.key << "=" << c.value;
  }
}

// Code 66 stands for a missing or unreadable required entry, or an empty audio list. Code 74
// stands for entries that can be read but leave no game root or no script path.
TEST_F(Loader, FailuresGiveTheirCodeAndLogLine) {
  struct Case {
    const char* what;
    std::vector<Edit> edits;
    std::int32_t code;
    // Some rows give just the end of the message, namely the key. It is spelled from below "set",
    // except within an audio element, where it is relative to that element.
    std::string line;
  };
  // Absent and empty are different faults. A script folder with an empty value gives 74, while one
  // with neither attribute gives 66 and names "file", the attribute tried last. An optional path
  // may be left out, but once present it has to be valid UTF-8. The level 4294967296 is one above
  // the 32-bit maximum and is refused, where optional numbers would be clamped or replaced by a
  // default.
  const Case cases[] = {
      {"root element is not set", {[](Tree& t) { t.clear(); t.put("other", ""); }}, 66,
       "read config exception:No such node (set)"},
      {"set is empty", {[](Tree& t) { t.get_child("set").clear(); }}, 66,
       "read config exception:No such node (version.<xmlattr>.value)"},
      {"required key missing", {Erase("times.heartbeat_time_limit")}, 66,
       "read config exception:No such node (times.heartbeat_time_limit.<xmlattr>.value)"},
      {"required number unreadable", {Put("net.buf_cache_size.<xmlattr>.value", "many")}, 66,
       "read config exception:conversion of data to type \"uint32\" failed "
       "(net.buf_cache_size.<xmlattr>.value)"},
      {"required number out of range", {Put("log.level.<xmlattr>.value", "4294967296")}, 66,
       "(log.level.<xmlattr>.value)"},
      {"required number negative", {Put("log.level.<xmlattr>.value", "-1")}, 66,
       "(log.level.<xmlattr>.value)"},
      {"required truth value unreadable",
       {Put("log.important_info_to_stderr.<xmlattr>.enable", "yes")}, 66,
       "(log.important_info_to_stderr.<xmlattr>.enable)"},
      {"invalid UTF-8 in a path", {Put("paths.python_path.<xmlattr>.path", "/usr/\xC3")}, 66,
       "read config exception:path is not valid UTF-8 (paths.python_path.<xmlattr>.path)"},
      {"invalid UTF-8 in an optional path", {Put("paths.synclock_path.<xmlattr>.path", "\xFF")},
       66, "(paths.synclock_path.<xmlattr>.path)"},
      {"no game root list", {Erase("paths.games_roots")}, 66,
       "read config exception:No such node (paths.games_roots)"},
      {"only an empty game root", {List("paths.games_roots", "games_root", "path", {""})}, 74,
       "game root is empty............."},
      {"games folder on no drive",
       {Put("paths.games_dir.<xmlattr>.value", "no-such-games-folder-zeb")}, 74,
       "game root is empty............."},
      {"script folder present but empty", {Put("paths.python_script_path.<xmlattr>.value", "")},
       74, "Scripts runner has empty path............."},
      {"script file empty", {Put("paths.python_script.<xmlattr>.file", "")}, 74,
       "Scripts runner has empty path............."},
      {"script folder with neither attribute", {Erase("paths.python_script_path")}, 66,
       "No such node (paths.python_script_path.<xmlattr>.file)"},
      {"illegal behaviour time-out missing",
       {Erase("op_business.illegal_behaviour.illegal_behaviour_report_timeout")}, 66,
       "(op_business.illegal_behaviour.illegal_behaviour_report_timeout.<xmlattr>.value)"},
      {"audios empty", {[](Tree& t) { t.get_child("set.audios").clear(); }}, 66,
       "AudioCfg list is empty..."},
      {"audio of type 1 without packet cache count",
       {Erase("audios.audio.<xmlattr>.pkt_cache_cnt")}, 66,
       "No such node (<xmlattr>.pkt_cache_cnt)"},
      {"short-video hook missing while disabled",
       {Put("video.short_video.<xmlattr>.enable", "0"), Erase("video.short_video.hook")}, 66,
       "No such node (video.short_video.hook.<xmlattr>.nMaxSaveSec)"},
      {"stderr redirection element missing", {Erase("output.redirect_stderr_to_path")}, 66,
       "No such node (output.redirect_stderr_to_path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeLogWatch watch;
    // The steps of Load are repeated here so that each row fills a record of its own.
    Tree tree = ReadSample(SampleOptionFile());
    for (const Edit& edit : c.edits) edit(tree);
    WriteTree(tree, option_path_);
    zg::GSInitParam param;
    EXPECT_EQ(zg::PrepareGSInitParam(GameStart(), option_path_, container_path_, param), c.code);
    EXPECT_TRUE(watch.Saw(c.line));
  }
}

// Refused arguments (a start mode, a process mode or an empty path) give -2, while a file that is
// missing, malformed, empty or incomplete gives 66. The option and container files have separate
// messages, and the table checks that the right one is blamed.
TEST_F(Loader, FileAndStartParameterFailures) {
  const std::string good_option = folder_ / "good.xml";
  WriteFile(good_option, ReadFile(SampleOptionFile()));
  const std::string not_xml = folder_ / "not.xml";
  // The version element is not closed before the end tag of set, so the parser rejects the file.
  WriteFile(not_xml, "<set><version value=\"1\"></set>");
  const std::string empty = folder_ / "empty.xml";
  WriteFile(empty, "");
  const std::string missing = folder_ / "missing.xml";
  const std::string no_secret = folder_ / "no_secret.xml";
  // The root element and one key are present, so the load gets past the parsing and fails on the
  // absent secret. The logged key is relative to the container element.
  WriteFile(no_secret, "<container><access_key_id>id</access_key_id></container>");
  zg::StartParams auto_login = GameStart();
  auto_login.start_mode = "START_AUTO_LOGIN";
  zg::StartParams lower_case = GameStart();
  // Mode names are compared with their letter case, so this one is unknown.
  lower_case.start_mode = "start_game";
  zg::StartParams bad_proc = GameStart();
  bad_proc.proc_mode = "proc_vm";
  struct Case {
    const char* what;
    zg::StartParams start;
    std::string option;
    std::string container;
    std::int32_t code;
    std::string line;  // empty: no particular line
  };
  // A folder given as the option path exists, so it passes the existence check and fails when it
  // is opened. An empty file has a message of its own, different from that of malformed XML.
  const Case cases[] = {
      {"auto-login start mode", auto_login, good_option, container_path_, -2, ""},
      {"unknown start mode", lower_case, good_option, container_path_, -2,
       "Game mode not supported..."},
      {"unknown process mode", bad_proc, good_option, container_path_, -2, ""},
      {"empty option path", GameStart(), "", container_path_, -2, ""},
      {"option file missing", GameStart(), missing, container_path_, 66,
       " local config file not exist..."},
      {"option file not XML", GameStart(), not_xml, container_path_, 66,
       " Can not open local config file..."},
      {"option path is a folder", GameStart(), folder_.path().string(), container_path_, 66,
       " Can not open local config file..."},
      {"option file empty", GameStart(), empty, container_path_, 66,
       " Can not read local config file..."},
      {"empty container path", GameStart(), good_option, "", -2, ""},
      {"container file missing", GameStart(), good_option, missing, 66,
       " global config file not exist..."},
      {"container file not XML", GameStart(), good_option, not_xml, 66,
       " Can not open global config file..."},
      {"container file empty", GameStart(), good_option, empty, 66,
       " Can not read global config file..."},
      {"container secret missing", GameStart(), good_option, no_secret, 66,
       "read config exception:No such node (secret_access_key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeLogWatch watch;
    zg::GSInitParam param;
    EXPECT_EQ(zg::PrepareGSInitParam(c.start, c.option, c.container, param), c.code);
    // An empty text would be found in whatever was logged, so rows without an expected line skip
    // the check.
    if (!c.line.empty()) {
      EXPECT_TRUE(watch.Saw(c.line));
    }
  }
  // A refused start mode leaves the record untouched.
  zg::GSInitParam param;
  // Had the start options been copied before the mode was checked, the container id would now be
  // 123.
  ASSERT_EQ(zg::PrepareGSInitParam(auto_login, good_option, container_path_, param), -2);
  EXPECT_EQ(param.start_mode, 1);
  EXPECT_EQ(param.container_id, -1);
}

// START_IDLE is stored as 1 where START_GAME is 2, and PROC_VM sets is_in_vm. A bus id of -1 is
// accepted and passed through.
TEST_F(Loader, IdleStartInAVirtualMachine) {
  zg::StartParams start = GameStart();
  start.start_mode = "START_IDLE";
  start.proc_mode = "PROC_VM";
  start.nvgpubusid = -1;
  ASSERT_EQ(Load({}, start), 0);
  EXPECT_EQ(param_.start_mode, 1);
  EXPECT_TRUE(param_.is_in_vm);
  EXPECT_EQ(param_.nvgpubusid, -1);
}

// A separator is added where it is missing before the roots enter the set, so "/data/Games" and
// "/data/Games/" become one entry. The empty path is dropped without an error, and five children
// leave two roots.
TEST_F(Loader, GameRootListIsNormalisedAndDeduplicated) {
  ASSERT_EQ(Load({List("paths.games_roots", "games_root", "path",
                       {"/data/Games", "/data/Games/", "/mnt/g/", "", "/data/Games"})}),
            0);
  EXPECT_EQ(param_.game_roots, (std::set<std::string>{"/data/Games/", "/mnt/g/"}));
}

// A games folder name switches to the search of the drives and the list is not consulted. Without
// that name, a missing list is a failure with code 66.
TEST_F(Loader, WithAGamesFolderTheRootListMayBeAbsent) {
  // No test may create a folder at a drive root, so the search comes up
  // empty: 74 (no root), not 66 (missing list).
  EXPECT_EQ(Load({Put("paths.games_dir.<xmlattr>.value", "zeb-no-such-games-dir"),
                  Erase("paths.games_roots")}),
            74);
}

// The "file" attribute is used when "value" is absent or is not valid UTF-8. That makes this path
// more lenient than python_path, where invalid bytes end the load with 66. An empty "value" does
// not fall back; it gives 74.
TEST_F(Loader, ScriptFolderFallsBackToTheFileAttribute) {
  ASSERT_EQ(Load({Erase("paths.python_script_path.<xmlattr>.value"),
                  Put("paths.python_script_path.<xmlattr>.file", "/srv/scripts/")}),
            0);
  EXPECT_EQ(param_.python_script_path, "/srv/scripts/");
  // Without the reset, "/srv/scripts/" from the first load could remain in the record.
  param_ = zg::GSInitParam();
  ASSERT_EQ(Load({Put("paths.python_script_path.<xmlattr>.value", "/srv/\xFF"),
                  Put("paths.python_script_path.<xmlattr>.file", "/srv/other/")}),
            0);
  EXPECT_EQ(param_.python_script_path, "/srv/other/");
}

// The "." step is dropped and "day/.." cancels out, which leaves "videos/all". The path stays
// relative, unlike a relative log folder, which is joined to the executable's folder.
TEST_F(Loader, RelativeShortVideoPathIsOnlyNormalised) {
  ASSERT_EQ(Load({Put("paths.short_video.<xmlattr>.save_path", "videos/./day/../all")}), 0);
  EXPECT_EQ(param_.short_video_save_path, "videos/all");
  EXPECT_EQ(param_.client_net.short_video_save_path, "videos/all");
}

// The sample already holds the path and merely disables it, so switching the attribute on is
// enough to get it stored.
TEST_F(Loader, EsStreamPathOnlyWhenEnabled) {
  ASSERT_EQ(Load({Put("paths.fbc_esstream.<xmlattr>.enable", "true")}), 0);
  EXPECT_EQ(param_.video.es_stream_path, "/var/lib/zephorama/esstream");
}

TEST_F(Loader, AudioListRules) {
  ASSERT_EQ(Load({[](Tree& t) {
    Tree& audios = t.get_child("set.audios");
    audios.clear();
    // The parser delivers an XML comment as a child named "<xmlcomment>", so the loader has to
    // choose children by name and can't treat each one as an audio entry.
    audios.add("<xmlcomment>", " only type 2 ");
    for (const char* rate : {"44100", "48000"}) {
      Tree audio;
      audio.put("<xmlattr>.type", "2");
      audio.put("<xmlattr>.samplerate", rate);
      audio.put("<xmlattr>.recordsize", "960");
      audios.push_back({"audio", audio});
    }
    // A child of another name has to be skipped. This one has no attributes, so reading it as an
    // audio entry would fail the load.
    audios.push_back({"other", Tree()});
  }}),
            0);
  // The two entries share type 2, the key of the map, so one remains. They left out bitrate and
  // delay, which take 32000 and 2.
  ASSERT_EQ(param_.audios.size(), 1u);
  const zg::AudioPumpCfg& audio = param_.audios.at(2);
  EXPECT_EQ(audio.samplerate, 48000u);  // the later child replaces the earlier
  EXPECT_EQ(audio.bitrate, 32000u);
  EXPECT_EQ(audio.delay, 2u);
  EXPECT_EQ(audio.recordsize, 960u);
  EXPECT_EQ(param_.client_net.pkt_cache_cnt, 1u);  // no child of type 1
}

// The values differ from one another, so two members that were mixed up would show. play_token is
// set to 0 because its default is 1, and a 0 therefore proves that the file's value was used.
TEST_F(Loader, DebugInfoValuesReachTheProcessWideSettings) {
  ASSERT_EQ(Load({Put("debuginfo.save_video.<xmlattr>.value", "1"),
                  Put("debuginfo.save_audio.<xmlattr>.value", "2"),
                  Put("debuginfo.log_cap_encode_delay.<xmlattr>.value", "3"),
                  Put("debuginfo.log_share_bw.<xmlattr>.value", "4"),
                  Put("debuginfo.log_opDevice.<xmlattr>.value", "5"),
                  Put("debuginfo.play_token.<xmlattr>.value", "0"),
                  Put("debuginfo.local_gameconfig.<xmlattr>.value", "7")}),
            0);
  const zg::DebugInfoValues debug = zg::DebugInfoSettings::instance().Get();
  EXPECT_EQ(debug.save_video, 1);
  EXPECT_EQ(debug.save_audio, 2);
  EXPECT_EQ(debug.log_cap_encode_delay, 3);
  EXPECT_EQ(debug.log_share_bw, 4);
  EXPECT_EQ(debug.log_opDevice, 5);
  EXPECT_EQ(debug.play_token, 0);
  EXPECT_EQ(debug.local_gameconfig, 7);
}

TEST_F(Loader, EncryptedSecretIsDecrypted) {
  // The cipher settings have to be in place before the load, which decrypts the secret while it
  // reads the container file.
  ASSERT_TRUE(zg::ConfigCipherSettings::instance().Set("0123456789abcdefghijklmnopqrstuv",
                                                       "0123456789ABCDEF"));
  // Replaces the sample copy that SetUp wrote. Load doesn't rewrite the container file, so the
  // encrypted secret is still there when the loader opens it.
  WriteFile(container_path_,
            "<container><access_key_id>id-1</access_key_id><secret_access_key>"
            "59c2bbb2b0b913e681923af91a2be9b2dfc08577a0b2b81f70e93672ae3b2550"
            "</secret_access_key></container>");
  RuntimeLogWatch watch;
  ASSERT_EQ(Load({}), 0);
  EXPECT_EQ(param_.indexer.access_key_id, "id-1");
  EXPECT_EQ(param_.indexer.secret_access_key, "decrypted-secret-key");
  EXPECT_TRUE(watch.Saw("sk decrypt successful!"));
  // The log may report that the decryption succeeded, but the plain secret must not appear in it.
  EXPECT_FALSE(ReadFile(RuntimeLogPath()).find("decrypted-secret-key") != std::string::npos);
}

TEST_F(Loader, MissingRegistryValuesOnlyWarn) {
  // SetUp has just written both addresses, so the store is removed again before the load.
  fs::remove_all(SystemRoot() / "etc");
  RuntimeLogWatch watch;
  ASSERT_EQ(Load({}), 0);
  EXPECT_TRUE(param_.indexer.indexer_url.empty());
  EXPECT_TRUE(param_.indexer.refresh_url.empty());
  EXPECT_TRUE(watch.Saw("param read from regedit is not enough"));
  // The flag doesn't depend on the registry and is set even when both addresses are missing.
  EXPECT_EQ(param_.indexer.proj_flag, 0x56415551u);

  // One missing address is enough for the warning, and the address that is present is still
  // stored. A second watch is used because the first load has already logged the same text.
  WriteRegistry("http://127.0.0.1:7000/indexer", "");
  RuntimeLogWatch second;
  param_ = zg::GSInitParam();
  ASSERT_EQ(Load({}), 0);
  EXPECT_EQ(param_.indexer.indexer_url, "http://127.0.0.1:7000/indexer");
  EXPECT_TRUE(second.Saw("param read from regedit is not enough"));
}

TEST_F(Loader, ProtectedPathsAreDigestedAndMissingOnesSkipped) {
  const std::string file = folder_ / "game/bin/game.bin";
  WriteFile(file, "abc");
  const std::string missing = folder_ / "game/no-such-file";
  RuntimeLogWatch watch;
  // The missing path comes first, so the digest of the second one shows that the loader went on
  // after skipping it.
  ASSERT_EQ(Load({List("paths.runtime_protect", "protect", "path", {missing, file})}), 0);
  // The map holds the path as it was listed and the digest of the file's content as lower-case hex
  // digits. The skipped path gets no entry, not even an empty one.
  EXPECT_EQ(param_.protect_files,
            (std::map<std::string, std::string>{{file, "900150983cd24fb0d6963f7d28e17f72"}}));
  EXPECT_TRUE(watch.Saw("[PrepareGSInitParam] protect path:" + missing + " not exist"));
}

TEST_F(Loader, ProtectPathThatCannotBeQueriedFailsTheLoad) {
  // Two links pointing at each other: the status query fails with a loop,
  // which is not "not found".
  const fs::path a = folder_.path() / "loop-a";
  const fs::path b = folder_.path() / "loop-b";
  // A symbolic link may name a target that doesn't exist yet, so the first link can be made before
  // the second.
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  RuntimeLogWatch watch;
  // A path that is absent is skipped with a log line and the load succeeds. Any other error from
  // the status query ends the load with 66, so a protected file that can't be examined is not
  // passed over as missing.
  EXPECT_EQ(Load({List("paths.runtime_protect", "protect", "path", {a.string()})}), 66);
  EXPECT_TRUE(watch.Saw("read config exception:"));
}

// A single entry in the option file fills two copies, one in the record itself and one in the
// client network settings.
TEST_F(Loader, StorageCaFileIsOptional) {
  ASSERT_EQ(Load({Put("upload.aos.aos_ca_file.<xmlattr>.value", "/etc/zeb/storage-ca.pem")}), 0);
  EXPECT_EQ(param_.aos.aos_ca_file, "/etc/zeb/storage-ca.pem");
  EXPECT_EQ(param_.client_net.aos.aos_ca_file, "/etc/zeb/storage-ca.pem");
}

// Leaving the element out is not an error: the load returns 0 and the member stays empty.
TEST_F(Loader, LeftOutStorageCaFileMeansTheSystemStore) {
  ASSERT_EQ(Load({Erase("upload.aos.aos_ca_file")}), 0);
  EXPECT_TRUE(param_.aos.aos_ca_file.empty());
}
