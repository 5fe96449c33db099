/*
 * Keeps the game's normal exit code beside a flag that says whether one was configured, so a
 * configured 0 differs from none.
 */
#include "GameProxy/CGameProxyBase.h"

namespace Zephorama::GAMESERVER {

bool CGameProxyBase::GetNormalExitCode(std::int32_t* exit_code) {
  // A null pointer is allowed and only asks whether a code is configured.
  if (exit_code != nullptr) *exit_code = normal_exit_code_configured_ ? normal_exit_code_ : 0;
  return normal_exit_code_configured_;
}

void CGameProxyBase::SetNormalExitCode(bool configured, std::int32_t exit_code) {
  normal_exit_code_configured_ = configured;
  normal_exit_code_ = exit_code;
}

}  // namespace Zephorama::GAMESERVER
