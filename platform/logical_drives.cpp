#include "platform/logical_drives.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace Zephorama::platform {

namespace {

namespace fs = std::filesystem;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// /proc/self/mounts writes blanks, tabs, new lines and backslashes in a field
// as three-digit octal escapes.
std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// True when `path` lies at or below the folder `mount_point`.
bool IsBelow(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return true;
  if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::vector<MountEntry> ParseMountTable(std::string_view text) {
  std::vector<MountEntry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, fs_type;
    if (!(fields >> device >> mount_point >> fs_type)) continue;
    entries.push_back({DecodeMountField(mount_point), fs_type});
  }
  return entries;
}

std::vector<MountEntry> ReadMountTable() {
  std::ifstream file("/proc/self/mounts");
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return ParseMountTable(text.str());
}

DriveType DriveTypeOfFileSystem(std::string_view fs_type) {
  if (IsOneOf(fs_type, {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs", "zfs",
                        "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "overlay"})) {
    return DriveType::kFixed;
  }
  if (IsOneOf(fs_type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "ceph",
                        "glusterfs", "fuse.glusterfs"})) {
    return DriveType::kRemote;
  }
  if (IsOneOf(fs_type, {"tmpfs", "ramfs"})) return DriveType::kRamDisk;
  if (IsOneOf(fs_type, {"iso9660", "udf"})) return DriveType::kCdRom;
  return DriveType::kUnknown;
}

std::vector<std::string> FixedDriveRoots() {
  std::vector<std::string> roots;
  for (const MountEntry& entry : ReadMountTable()) {
    if (DriveTypeOfFileSystem(entry.fs_type) != DriveType::kFixed) continue;
    std::error_code error;  // single files can be mounted too (container set-ups)
    if (!fs::is_directory(entry.mount_point, error)) continue;
    std::string root = WithTrailingSlash(entry.mount_point);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  return roots;
}

DriveType GetDriveType(std::string_view path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error || !fs::exists(absolute, error)) return DriveType::kNoRootDir;
  std::string normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const std::vector<MountEntry> mounts = ReadMountTable();
  // Later entries mount over earlier ones at the same point.
  const MountEntry* best = nullptr;
  for (const MountEntry& entry : mounts) {
    if (!IsBelow(normal, entry.mount_point)) continue;
    if (best == nullptr || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  return best == nullptr ? DriveType::kUnknown : DriveTypeOfFileSystem(best->fs_type);
}

}  // namespace Zephorama::platform
