#pragma once
// The system-information session behind the big-data header's platform texts.
// On this host the operating-system facts come from os-release and uname.
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

struct OsInfo {
  std::string name;          // the system's name, cut before its first '|'
  std::string architecture;  // e.g. x86_64
  std::string build_number;  // the kernel release
  std::string platform;      // name, one blank, architecture
};

class WmiSession {
 public:
  static WmiSession& instance();

  // Fills `info`; leaves it unchanged when the facts cannot be read.
  void QueryOsInfo(OsInfo& info);

  // "SELECT p1, p2 FROM class", at most 255 characters.
  static std::string BuildQuery(const std::string& class_name, const std::vector<std::string>& properties);

  virtual ~WmiSession();
  WmiSession(const WmiSession&) = delete;
  WmiSession& operator=(const WmiSession&) = delete;

 private:
  WmiSession();
};

}  // namespace Zephorama::GAMESERVER
