#pragma once
// The session handler's door to the RTC engine library. The engine itself is
// loaded at run time; tests use a recording engine.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

class IRtcEngineWrapper {
 public:
  virtual ~IRtcEngineWrapper() = default;

  // Loads the engine library and resolves its entry points.
  virtual bool LoadRtcLibrary() = 0;
  virtual void Release() = 0;
  // One message on the data channel of the peer `cid`.
  virtual bool SendMessage(std::int64_t cid, const std::string& bytes) = 0;
};

}  // namespace Zephorama::GAMESERVER
