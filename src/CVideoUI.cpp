#include "src/CVideoUI.h"

#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

bool CVideoUI::Show() {
  std::int32_t hidden = 0;
  if (!shown_.compare_exchange_strong(hidden, 1)) return false;
  ZEB_LOG(2) << "[CVideoUI::Show] video shown (no window system: nothing is drawn)";
  return true;
}

void CVideoUI::Hide() {
  std::int32_t shown = 1;
  if (!shown_.compare_exchange_strong(shown, 0)) return;
  ZEB_LOG(2) << "[CVideoUI::Hide] video hidden";
}

}  // namespace Zephorama::GAMESERVER
