/*
 * Remembers an order's QP ceiling and reports the first encoded frame that exceeds it.
 */
#include "GameProxy/FBCObjectEx/OrderQpCeiling.h"

#include <algorithm>

#include "libs/encoder_runtime/EncodeApi.h"

namespace Zephorama::GAMESERVER {

bool OrderQpCeiling::HandedOn(std::uint32_t rate_control_mode) { return rate_control_mode == zenc::kRcConstQp; }

void OrderQpCeiling::SetOrder(std::int32_t max_qp_intra, std::int32_t max_qp_p) {
  // An order without both values sets no ceiling.
  ceiling_ = max_qp_intra != 0 && max_qp_p != 0 ? std::max(max_qp_intra, max_qp_p) : 0;
}

bool OrderQpCeiling::FirstGiveWay(std::uint32_t frame_qp) {
  // With a ceiling of 40, QP 40 gives false and the first 41 gives true; a later SetOrder does not
  // rearm it.
  if (gave_way_ || ceiling_ <= 0 || frame_qp <= static_cast<std::uint32_t>(ceiling_)) return false;
  gave_way_ = true;
  return true;
}

}  // namespace Zephorama::GAMESERVER
