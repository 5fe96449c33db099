/*
 * Condenses the engine's JSON statistics and the encoder figures into one protobuf report, and
 * decides whether a bit-rate change is too small to pass on. FillServerReport walks the array
 * once, gathers values in locals that start at zero and then writes them all, so a document that
 * is no array still gives a report with zero network figures. The small readers at the top turn a
 * missing or wrongly typed member into 0.
 */
#include "ClientBusinessHandler/RtcStatsReport.h"

#include <algorithm>
#include <string>

#include <json/value.h>

#include "sdk_zeb.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// Takes whole numbers within the 32-bit range only: 12.5 or 3000000000 gives 0, not a rounded or
// clipped number.
std::int32_t IntOf(const Json::Value& entry, const char* name) {
  const Json::Value& value = entry[name];
  return value.isInt() ? value.asInt() : 0;
}

double NumberOf(const Json::Value& entry, const char* name) {
  const Json::Value& value = entry[name];
  return value.isNumeric() ? value.asDouble() : 0.0;
}

// Unlike IntOf, this truncates fractions, so 12.7 gives 12. jsoncpp also counts null and booleans
// as convertible, hence the second test.
std::int32_t NumberAsInt(const Json::Value& entry, const char* name) {
  const Json::Value& value = entry[name];
  return value.isConvertibleTo(Json::intValue) && value.isNumeric() ? value.asInt() : 0;
}

std::string KindOf(const Json::Value& entry) {
  const Json::Value& index = entry["index"];
  return index.isString() ? index.asString() : std::string();
}

}  // namespace

void FillServerReport(const Json::Value& stats, const EncoderFigures& encoder,
                      Q9::PROTOCOLS::ServerStatisticReport& report) {
  std::int32_t rtt = 0;
  std::uint32_t bwe = 0;
  double fec = 0;
  double media = 0;
  std::int32_t pacer = 0;
  double lost = 0;
  std::int32_t sender = 0;
  std::int32_t fec_type = 0;
  if (stats.isArray()) {
    for (const Json::Value& entry : stats) {
      if (!entry.isObject()) continue;
      const std::string kind = KindOf(entry);
      if (kind == "candidate-pair") {
        // The type test keeps the value of an earlier pair when a later one lacks the member.
        if (entry["rttMs"].isNumeric()) rtt = std::max(NumberAsInt(entry, "rttMs"), 0);
        if (entry["bwe"].isNumeric()) bwe = static_cast<std::uint32_t>(NumberAsInt(entry, "bwe")) / 1000;
      } else if (kind == "out-rtp" && entry["kind"].isString() && entry["kind"].asString() == "video") {
        fec = std::max(NumberOf(entry, "fecBitrate"), 0.0);
        // The floor of 1 keeps the later division defined; media stays 0 only when no video entry
        // was seen.
        media = std::max(NumberOf(entry, "mediaBitrate"), 1.0);
        pacer = std::max(IntOf(entry, "pacerDelayMs"), 0);
        lost = std::max(NumberOf(entry, "fractionLost"), 0.0);
        sender = std::max(IntOf(entry, "senderDelayMs"), 0);
        fec_type = IntOf(entry, "fecType");
      }
    }
  }
  report.set_rtt(static_cast<std::uint32_t>(rtt));
  report.set_enc_time(static_cast<std::uint32_t>(encoder.enc_time));
  report.set_game_fps(encoder.game_fps);
  report.set_pacer_time(static_cast<std::uint32_t>(pacer));
  report.set_enc_fps(static_cast<std::uint32_t>(encoder.fps));
  report.set_qp(static_cast<std::uint32_t>(encoder.avg_qp));
  report.set_lossrate(static_cast<std::uint32_t>(lost));
  // A percentage of the media rate: fec 500000 over media 2000000 gives 25.
  report.set_fec_protect(media != 0 ? static_cast<std::uint32_t>(fec * 1.0 / media * 100) : 0);
  report.set_bwe_kbps(bwe);
  report.set_sender_ms(static_cast<std::uint32_t>(sender));
  report.set_fec_type(static_cast<std::uint32_t>(fec_type));
}

bool BitrateDiscarded(const BitrateFilter& filter, std::int32_t last_kbps, std::int32_t kbps) {
  if (!filter.enable) return false;
  // Widened to 64 bits so the sum and difference cannot overflow. With a last rate of 5000 and a
  // range of 500, 4501 to 5499 are discarded while 4500 and 5500 pass; a range of 0 discards
  // nothing.
  const std::int64_t low = static_cast<std::int64_t>(last_kbps) - filter.reserve_range;
  const std::int64_t high = static_cast<std::int64_t>(last_kbps) + filter.reserve_range;
  return low < kbps && kbps < high;
}

}  // namespace Zephorama::GAMESERVER
