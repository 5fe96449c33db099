#include "main/ProtectFiles.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "common/LogMessage.h"
#include "common/MD5.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace fs = std::filesystem;

// The identity of a folder for loop detection: its canonical path, or the
// path text itself when that cannot be resolved.
std::string FolderIdentity(const std::string& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical.string();
}

void AddFile(GSInitParam& param, const std::string& path) {
  MD5 md5;
  const std::string digest = md5.DigestFile(path.c_str());
  ZEB_LOG(2) << "[AddProtectPathAndMD5] path file:" << path << ", md5:" << digest;
  if (digest.empty()) {
    ZEB_LOG(3) << "[AddProtectPathAndMD5] path file:" << path << " md5 failed.";
    return;
  }
  param.protect_files[path] = digest;
}

void AddPath(GSInitParam& param, const std::string& path, std::set<std::string>& walked) {
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    AddFile(param, path);
    return;
  }
  ZEB_LOG(2) << "[AddProtectPathAndMD5] path dir:" << path;
  // A link leading back into a folder of this walk would never end.
  if (!walked.insert(FolderIdentity(path)).second) {
    ZEB_LOG(3) << "[AddProtectPathAndMD5] path dir:" << path << " already walked, skipped.";
    return;
  }
  const std::string prefix = path.back() == '/' ? path : path + '/';
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    AddPath(param, prefix + entry.path().filename().string(), walked);
  }
}

}  // namespace

void AddProtectPathAndMD5(GSInitParam& param, std::string path) {
  std::set<std::string> walked;
  AddPath(param, path, walked);
}

}  // namespace Zephorama::GAMESERVER
