#pragma once
// The order's QP ceiling against the encoder's rate control. A codec keeps
// a QP ceiling even where it breaks its VBV: on a detailed picture (noise,
// foliage, film grain) an order's maximum QP of 40 put ten times the ordered
// bit rate on the wire, and even 51 does not hold colour noise (H.264 caps
// the chroma QP lower still). So under rate control the order's ceiling
// gives way to the codec's own; the order's minimum QP is kept. Only a
// constant-QP encoder is handed the ceiling.
#include <cstdint>

namespace Zephorama::GAMESERVER {

class OrderQpCeiling {
 public:
  // Whether the order's maximum QP goes to an encoder in this rate-control
  // mode (the encoder runtime's mode codes).
  static bool HandedOn(std::uint32_t rate_control_mode);

  // The order's ceiling, the higher of its intra and P values; 0: none.
  void SetOrder(std::int32_t max_qp_intra, std::int32_t max_qp_p);
  // Called with each encoded frame's QP; true exactly once per channel, for
  // the first frame whose QP went above the order's ceiling.
  bool FirstGiveWay(std::uint32_t frame_qp);
  std::int32_t Ceiling() const { return ceiling_; }

 private:
  std::int32_t ceiling_ = 0;
  bool gave_way_ = false;
};

}  // namespace Zephorama::GAMESERVER
