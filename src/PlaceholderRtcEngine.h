#pragma once
// Stands in for the RTC engine until its library is built: it loads
// nothing, and data-channel messages are dropped.
#include "ClientBusinessHandler/IRtcEngineWrapper.h"

namespace Zephorama::GAMESERVER {

class PlaceholderRtcEngine : public IRtcEngineWrapper {
 public:
  bool LoadRtcLibrary() override;
  void Release() override {}
  bool SendMessage(std::int64_t cid, const std::string& bytes) override;
};

}  // namespace Zephorama::GAMESERVER
