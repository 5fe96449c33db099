#include "GameProxy/CGameXmlConfig.h"

namespace Zephorama::GAMESERVER {

CGameXmlConfig& CGameXmlConfig::Instance() {
  static CGameXmlConfig config;
  return config;
}

// Not read yet: the reader comes with the start procedure.
bool CGameXmlConfig::Load(const std::string&) { return false; }

}  // namespace Zephorama::GAMESERVER
