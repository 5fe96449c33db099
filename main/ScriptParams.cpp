/*
 * Builds the parameter sets for script jobs as a property tree of texts and turns them into JSON.
 * Each job starts with the same four header keys, written by PutJob, and then gets its own fields
 * through Put. The environment and upload jobs are built in one call, while a download job is
 * begun first and extended by the form functions before ScriptParamsText writes it out.
 */
#include "main/ScriptParams.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace Zephorama::GAMESERVER {

namespace {

// Flags are stored as words because the tree holds only text; write_json puts quotes around them,
// as it does around numbers.
const char* FlagText(bool flag) { return flag ? "true" : "false"; }

// Dotted keys name nested objects.
void Put(ScriptParams& params, const std::string& key, const std::string& value) {
  // "archive_info.md5" becomes a member md5 inside an object archive_info. put replaces an
  // existing value, so writing a key twice leaves one entry with the later value.
  params.put(ScriptParams::path_type(key, '.'), value);
}

// Called first on a new tree, which keeps insertion order, so these keys lead the JSON text.
void PutJob(ScriptParams& params, const char* module, const char* action, std::int64_t zeb_id) {
  Put(params, "invoker", "zeb");
  Put(params, "module", module);
  Put(params, "do", action);
  Put(params, "zeb_id", std::to_string(zeb_id));
}

}  // namespace

ScriptParams BuildEnvPrepareParams(const EnvPrepareArgs& args) {
  ScriptParams params;
  PutJob(params, "env", "init", args.zeb_id);
  Put(params, "game_path", args.game_path);
  Put(params, "game_sub_dir", args.game_sub_dir);
  Put(params, "game_xml_path", args.game_xml_path);
  Put(params, "use_local_game_disk", FlagText(args.use_local_game_disk));
  Put(params, "game_id", std::to_string(args.game_id));
  Put(params, "game_render_width", std::to_string(args.game_render_width));
  Put(params, "game_render_height", std::to_string(args.game_render_height));
  Put(params, "input_device", std::to_string(args.input_device));
  Put(params, "lang", args.lang);
  Put(params, "game_cfg_md5", args.game_cfg_md5);
  Put(params, "session", "0");
  Put(params, "extreme_mode_level", std::to_string(args.extreme_mode_level));
  Put(params, "graphic_level", args.graphic_level);
  Put(params, "timezone", args.timezone);
  Put(params, "oss_cdn_url", args.oss_cdn_url);
  return params;
}

// Gives only the job header; the caller adds the form fields to the returned tree.
ScriptParams BeginArchiveDownloadParams(std::int64_t zeb_id) {
  ScriptParams params;
  PutJob(params, "archive", "download", zeb_id);
  return params;
}

// Adds to the given tree and keeps what is already there, apart from keys of the same name.
void AddArchiveDownloadForm(ScriptParams& params, const std::string& game_path,
                            const ArchiveDownloadSpec& spec) {
  Put(params, "game_path", game_path);
  Put(params, "archive_info.md5", spec.md5);
  Put(params, "archive_info.zipPass", spec.zip_pass);
  Put(params, "archive_info.down_cdn_url", spec.down_cdn_url);
}

void AddArchiveStorageForm(ScriptParams& params, const ArchiveStorageArgs& args) {
  Put(params, "account", "-1");
  Put(params, "login_token", "-1");
  Put(params, "game_mode", args.game_mode);
  // Replaces the zeb_id from PutJob when the tree came from BeginArchiveDownloadParams.
  Put(params, "zeb_id", std::to_string(args.zeb_id));
  Put(params, "game_id", std::to_string(args.game_id));
  Put(params, "save_serial", "-1");
  Put(params, "save_key_id", args.save_key_id);
  Put(params, "device", "-1");
  Put(params, "storage_json", args.game_path);
  Put(params, "profile_mode", "1");
  Put(params, "game_name", args.game_name);
}

ScriptParams BuildArchiveUploadParams(const ArchiveUploadArgs& args) {
  ScriptParams params;
  PutJob(params, "archive", "upload", args.zeb_id);
  Put(params, "sid", std::to_string(args.sid));
  Put(params, "user_id", args.user_id);
  Put(params, "game_id", std::to_string(args.game_id));
  Put(params, "game_path", args.game_path);
  Put(params, "last_save_md5", args.last_save_md5);
  Put(params, "in_vm", FlagText(args.in_vm));
  Put(params, "proc_mode", "PROC_NORMAL");
  Put(params, "upload_step", "PREPARE");
  Put(params, "upload_info.archiveId", args.archive_id);
  Put(params, "upload_info.file", args.file);
  Put(params, "upload_info.zip_type", "7z");
  Put(params, "upload_info.zipPass", args.archive_password);
  Put(params, "upload_info.archiveToken", args.archive_token);
  // Two levels deep: ossSpec is an object inside upload_info.
  Put(params, "upload_info.ossSpec.bucket", args.bucket);
  Put(params, "upload_info.ossSpec.region", args.region);
  Put(params, "upload_info.ossSpec.accessKeyID", args.access_key_id);
  Put(params, "upload_info.ossSpec.secretAccessKey", args.secret_access_key);
  Put(params, "upload_info.ossSpec.sessionToken", args.session_token);
  return params;
}

std::string ScriptParamsText(const ScriptParams& params) {
  std::ostringstream text;
  // The last argument asks for indented output over several lines. write_json throws if a key
  // holds both a text and members, so no plain "upload_info" value may be put beside
  // "upload_info.file".
  boost::property_tree::write_json(text, params, true);
  return text.str();
}

}  // namespace Zephorama::GAMESERVER
