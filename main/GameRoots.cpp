#include "main/GameRoots.h"

#include <filesystem>
#include <system_error>

#include "common/ConsolePrinter.h"
#include "common/LogMessage.h"
#include "platform/logical_drives.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace fs = std::filesystem;
using platform::DriveType;

// The label logged for a drive type, and whether games are looked for there.
struct DriveTypeLabel {
  const char* label;
  bool accepted;
};

DriveTypeLabel LabelOf(DriveType type) {
  switch (type) {
    case DriveType::kUnknown: return {"  未知 ", false};
    case DriveType::kNoRootDir: return {"  磁盘不存在", false};
    case DriveType::kRemovable: return {"  可移动设备 ", true};
    case DriveType::kFixed: return {"  磁盘 ", true};
    case DriveType::kRemote: return {"  网络硬盘 ", true};
    case DriveType::kCdRom: return {"  CD光驱 ", false};
    case DriveType::kRamDisk: return {" 内存虚拟盘 ", true};
  }
  return {"", false};
}

// The games folder as a name below a drive root: separators around it are
// dropped, so that "/games/" and "games" both give "games" and a root never
// reads "//games/", which no path under it would start with.
std::string FolderBelowRoot(const std::string& games_dir) {
  const std::size_t begin = games_dir.find_first_not_of('/');
  if (begin == std::string::npos) return std::string();
  return games_dir.substr(begin, games_dir.find_last_not_of('/') - begin + 1);
}

}  // namespace

void EnumLogicalDrives(std::string games_dir, GSInitParam& param) {
  EnumLogicalDrives(games_dir, param, platform::FixedDriveRoots());
}

void EnumLogicalDrives(const std::string& games_dir, GSInitParam& param,
                       const std::vector<std::string>& drive_roots) {
  ConsolePrinter::instance().Print(
      "\t=======================Use GameDir to build game_roots========================", 0);
  // A name of separators only names no folder: no drive root becomes a game
  // root, and the loader reports the empty set.
  const std::string folder = FolderBelowRoot(games_dir);
  if (folder.empty()) return;
  for (const std::string& root : drive_roots) {
    if (ProbeGameDir(root, folder)) param.game_roots.insert(root + folder + "/");
  }
}

bool ProbeGameDir(std::string root, std::string games_dir) {
  const DriveTypeLabel type = LabelOf(platform::GetDriveType(root));
  const std::string text = "      " + root + type.label;
  if (!type.accepted) {
    ZEB_LOG(2) << text << "  忽略";
    return false;
  }
  std::error_code error;
  const fs::file_status status = fs::status(root + games_dir, error);
  if (!fs::exists(status)) {
    ZEB_LOG(2) << text << "  不是游戏路径";
    return false;
  }
  if (!fs::is_directory(status)) return false;
  ZEB_LOG(2) << text << "  游戏路径";
  return true;
}

}  // namespace Zephorama::GAMESERVER
