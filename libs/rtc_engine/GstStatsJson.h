#pragma once
// Turns webrtcbin's statistics into the engine's statistics document: an
// array of entries whose "index" names their kind ("out-rtp",
// "candidate-pair", "codec", ...), each with the element's own figures and
// the figures the agent reads (kind, mediaBitrate, fractionLost, rttMs).
#include <cstdint>
#include <map>
#include <string>

typedef struct _GstStructure GstStructure;

namespace jq {

class GstStatsJson {
 public:
  // `now_ms` is a monotonic time; bit rates come from the bytes sent since
  // the previous call.
  std::string Convert(const GstStructure& stats, std::int64_t now_ms);

 private:
  struct Sent {
    std::uint64_t bytes = 0;
    std::int64_t at_ms = 0;
  };
  std::map<std::string, Sent> previous_;
};

}  // namespace jq
