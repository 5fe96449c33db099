#pragma once
// The JSON parameter objects of the configured script, one per job. Every
// value is a JSON string, keys keep the order in which they were first set,
// and a dotted key ("archive_info.md5") is a nested object. The script tells
// the jobs apart by "module" and "do".
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Zephorama::GAMESERVER {

using ScriptParams = boost::property_tree::ptree;

// Environment preparation before a game start.
struct EnvPrepareArgs {
  std::int64_t zeb_id = 0;
  std::string game_path;
  std::string game_sub_dir;
  std::string game_xml_path;
  bool use_local_game_disk = false;
  std::int32_t game_id = 0;
  std::int32_t game_render_width = 0;
  std::int32_t game_render_height = 0;
  std::int32_t input_device = 0;
  std::string lang;
  std::string game_cfg_md5;
  std::int32_t extreme_mode_level = 0;
  std::string graphic_level;
  std::string timezone;
  std::string oss_cdn_url;
};

ScriptParams BuildEnvPrepareParams(const EnvPrepareArgs& args);

// Personal archive download: one object that starts with the job keys and
// grows through the download form and the storage form, each run once.
struct ArchiveDownloadSpec {
  std::string md5;
  std::string zip_pass;
  std::string down_cdn_url;
};

struct ArchiveStorageArgs {
  std::string game_mode;
  std::int64_t zeb_id = 0;
  std::int32_t game_id = 0;
  std::string save_key_id = "-1";  // "-1" when the start carries no save data
  std::string game_path;           // sent as "storage_json"
  std::string game_name;
};

ScriptParams BeginArchiveDownloadParams(std::int64_t zeb_id);
void AddArchiveDownloadForm(ScriptParams& params, const std::string& game_path,
                            const ArchiveDownloadSpec& spec);
void AddArchiveStorageForm(ScriptParams& params, const ArchiveStorageArgs& args);

// Personal archive upload when the game ends.
struct ArchiveUploadArgs {
  std::int64_t zeb_id = 0;
  std::int64_t sid = 0;
  std::string user_id;
  std::int32_t game_id = 0;
  std::string game_path;
  std::string last_save_md5;
  bool in_vm = false;
  std::string archive_id;
  std::string file;
  std::string archive_password;
  std::string archive_token;
  std::string bucket;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

ScriptParams BuildArchiveUploadParams(const ArchiveUploadArgs& args);

// The parameter text handed to the script: the pretty JSON form.
std::string ScriptParamsText(const ScriptParams& params);

}  // namespace Zephorama::GAMESERVER
