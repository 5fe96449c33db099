#pragma once
// Drives as this host has them: a "drive" is a mounted file system, its root
// the mount point. The fixed drives are the mount points of local disk file
// systems, read from /proc/self/mounts.
#include <string>
#include <string_view>
#include <vector>

namespace Zephorama::platform {

// The Windows drive types, with their numbers (0..6).
enum class DriveType {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

struct MountEntry {
  std::string mount_point;  // octal escapes ("\040") decoded
  std::string fs_type;
};

// Parses text in the /proc/self/mounts format; malformed lines are skipped.
std::vector<MountEntry> ParseMountTable(std::string_view text);

// The mount table of this process (empty when it cannot be read).
std::vector<MountEntry> ReadMountTable();

// The drive type a file system of this type stands for: local disk file
// systems are fixed, network file systems remote, tmpfs/ramfs RAM disks,
// iso9660/udf CD drives; anything else (proc, sysfs, ...) is unknown.
DriveType DriveTypeOfFileSystem(std::string_view fs_type);

// The roots of the fixed drives (mount points that are folders), each ending
// in '/', in mount-table order, each listed once.
std::vector<std::string> FixedDriveRoots();

// The type of the drive that holds `path`: that of the file system mounted
// at the longest mount point containing it; kNoRootDir when the path does
// not exist.
DriveType GetDriveType(std::string_view path);

}  // namespace Zephorama::platform
