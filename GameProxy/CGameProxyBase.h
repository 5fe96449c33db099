#pragma once
// The base of every proxy implementation: the game's normal exit code (from
// Game.xml) and a virtual destructor, so owners may release it through here.
#include <cstdint>

#include "GameProxy/IGameProxy.h"

namespace Zephorama::GAMESERVER {

class CGameProxyBase : public IGameProxy {
 public:
  virtual ~CGameProxyBase() = default;

  bool GetNormalExitCode(std::int32_t* exit_code) override;
  // The facade that owns this implementation is going away: nothing may
  // call back into it afterwards, from any thread of the implementation.
  virtual void ReleaseOwner() {}
  void SetNormalExitCode(bool configured, std::int32_t exit_code);

 private:
  bool normal_exit_code_configured_ = false;
  std::int32_t normal_exit_code_ = 0;
};

}  // namespace Zephorama::GAMESERVER
