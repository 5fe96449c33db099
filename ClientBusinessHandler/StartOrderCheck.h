#pragma once
// The bounds a start order's numbers must keep before anything of the
// session starts: the session id, the players' websocket port, the picture
// sizes, frame rates, bit rates, QP ranges and codecs of its encode lists.
// The indexer's signed numbers reach the order as unsigned ones, so a
// negative value shows here as a huge one and is refused by the same upper
// bound.
#include <cstdint>
#include <optional>
#include <string>

namespace NUX::PROTOCOLS {
class EncoderQP;
class GSMStartGame;
}

namespace Zephorama::GAMESERVER {

struct StartOrderFault {
  enum class Kind { kEncoder, kPlayerPort, kSessionId };
  Kind kind = Kind::kEncoder;
  std::string field;  // its path in the order, "streaming_encode.video_encode_variably[0].video_fps"
  std::string value;  // as the order holds it
  std::string bounds;  // what it may be, "1 to 240"
};

struct StartOrderBounds {
  static constexpr std::uint32_t kMinSide = 16;
  static constexpr std::uint32_t kMaxWidth = 7680;
  static constexpr std::uint32_t kMaxHeight = 4320;
  static constexpr std::uint32_t kMinFps = 1;
  static constexpr std::uint32_t kMaxFps = 240;
  static constexpr std::uint32_t kMinKbps = 10;  // below, the streaming start refuses the settings
  static constexpr std::uint32_t kMaxKbps = 200000;
  static constexpr std::int32_t kMaxQp = 51;  // H.264 and HEVC alike
  static constexpr std::int32_t kMaxPort = 65535;
};

// The first field found outside its bounds; nothing when the order is sound.
// Fields an order leaves out keep their meaning: no websocket port starts no
// websocket server, no minimum bit rate or QP ceiling is no limit.
std::optional<StartOrderFault> CheckStartOrder(const NUX::PROTOCOLS::GSMStartGame& order);

// "field = value, allowed: bounds", for the refusal's log line.
std::string DescribeFault(const StartOrderFault& fault);

// The fault of a value outside `low` to `high`, if it is.
std::optional<StartOrderFault> OutsideRange(const std::string& field, std::uint32_t value, std::uint32_t low,
                                            std::uint32_t high);

// A QP floor and ceiling (the minQP and maxQP triples under `at`): each
// value 0 to 51, each floor at most its ceiling where the ceiling is not 0.
std::optional<StartOrderFault> CheckQpLimits(const std::string& at, const NUX::PROTOCOLS::EncoderQP& min_qp,
                                             const NUX::PROTOCOLS::EncoderQP& max_qp);

// Whether the order names a port for the players' websocket server (checked
// by CheckStartOrder).
bool HasPlayerPort(const NUX::PROTOCOLS::GSMStartGame& order);

}  // namespace Zephorama::GAMESERVER
