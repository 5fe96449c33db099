/*
 * Checks mount table parsing and the mapping from file system names to drive types on fixed input,
 * then queries the running host. The host test relies on properties that hold whatever disks are
 * mounted.
 */
#include <gtest/gtest.h>

#include "platform/logical_drives.h"

namespace zp = Zephorama::platform;

TEST(LogicalDrives, MountTableIsParsedWithEscapes) {
  const auto entries = zp::ParseMountTable(
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "\n"
      "broken-line\n"
      "/dev/sdb1 /mnt/game\\040disk xfs rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n");
  // Six lines give four entries: the blank line and the one with a single field are skipped. In
  // the mount point, \040 is octal for 32, a blank.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[2].mount_point, "/mnt/game disk");
  EXPECT_EQ(entries[3].fs_type, "nfs4");
}

TEST(LogicalDrives, FileSystemTypesMapToDriveTypes) {
  struct Case {
    const char* fs_type;
    zp::DriveType type;
  };
  const Case cases[] = {
      {"ext4", zp::DriveType::kFixed},    {"xfs", zp::DriveType::kFixed},
      {"overlay", zp::DriveType::kFixed}, {"nfs", zp::DriveType::kRemote},
      {"cifs", zp::DriveType::kRemote},   {"tmpfs", zp::DriveType::kRamDisk},
      {"iso9660", zp::DriveType::kCdRom}, {"proc", zp::DriveType::kUnknown},
      {"sysfs", zp::DriveType::kUnknown}, {"", zp::DriveType::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(zp::DriveTypeOfFileSystem(c.fs_type), c.type) << c.fs_type;
}

TEST(LogicalDrives, HostDrivesAndTypes) {
  for (const std::string& root : zp::FixedDriveRoots()) {
    EXPECT_EQ(root.back(), '/');
    EXPECT_EQ(zp::GetDriveType(root), zp::DriveType::kFixed) << root;
  }
  // This is a folder below the proc mount, so its type comes from the mount that contains it.
  EXPECT_EQ(zp::GetDriveType("/proc/self"), zp::DriveType::kUnknown);
  // A missing path has its own answer and doesn't take the type of the root file system above it.
  EXPECT_EQ(zp::GetDriveType("/zeb/no/such/path"), zp::DriveType::kNoRootDir);
}
