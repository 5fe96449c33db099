#pragma once
// The System V shared-memory segments a process created, as the kernel lists
// them (/proc/sysvipc/shm), with the number of attachments of each: a
// segment that no one has attached any more is gone from the list.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zeb_test {

struct SysVSegment {
  std::size_t size = 0;
  int attachments = 0;
};

// By segment id.
inline std::map<int, SysVSegment> SysVSegmentsOf(pid_t creator = getpid()) {
  std::map<int, SysVSegment> segments;
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // the column names
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = 0;
    std::string perms;
    std::size_t size = 0;
    pid_t cpid = 0;
    pid_t lpid = 0;
    int attachments = 0;
    if (!(fields >> key >> id >> perms >> size >> cpid >> lpid >> attachments)) continue;
    if (cpid == creator) segments[id] = SysVSegment{size, attachments};
  }
  return segments;
}

}  // namespace zeb_test
