#pragma once
// The once-a-second statistics sent to the players, taken from the engine's
// statistics document and the latest encoder and render figures; and the
// filter that keeps small bit-rate changes of the engine from reaching the
// encoder.
#include <cstdint>

namespace Json {
class Value;
}  // namespace Json

namespace Q9::PROTOCOLS {
class ServerStatisticReport;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

struct EncoderFigures {
  std::int32_t enc_time = 0;
  float fps = 0;
  std::int32_t avg_qp = 0;
  std::uint32_t game_fps = 0;
};

// Walks the document (an array of entries whose "index" names their kind);
// a later entry of the same kind overwrites an earlier one, members of the
// wrong type count as 0.
void FillServerReport(const Json::Value& stats, const EncoderFigures& encoder,
                      Q9::PROTOCOLS::ServerStatisticReport& report);

struct BitrateFilter {
  bool enable = false;
  std::int32_t reserve_range = 0;
};

// True when `kbps` lies strictly within the reserve range around the last
// applied bit rate and the filter is on.
bool BitrateDiscarded(const BitrateFilter& filter, std::int32_t last_kbps, std::int32_t kbps);

}  // namespace Zephorama::GAMESERVER
