/*
 * Gives callers one shared DelayTestInfo, built at the first Instance() call.
 */
#include "ClientBusinessHandler/DelayTestInfo.h"

namespace Zephorama::GAMESERVER {

DelayTestInfo& DelayTestInfo::Instance() {
  static DelayTestInfo info;
  return info;
}

}  // namespace Zephorama::GAMESERVER
