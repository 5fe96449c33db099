#pragma once
// The ids that runtime lines and big-data records carry.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

struct LogContext {
  std::int64_t cid = 0;         // container (host slot) id
  std::int64_t sid = 0;         // session id
  std::int32_t gameid = 0;      // game id
  std::int64_t idcid = 0;       // data-centre id
  std::int64_t providerid = 0;  // provider id
  std::string uid;              // user id
  std::string region;
  std::string rtcver;           // RTC engine version
};

}  // namespace Zephorama::GAMESERVER
