#pragma once
// Turns webrtcbin's statistics into the engine's statistics document: an
// array of entries whose "index" names their kind ("out-rtp",
// "candidate-pair", "codec", ...), each with the element's own figures and
// the figures the agent reads (kind, mediaBitrate, fractionLost, rttMs, and
// the engine's own bwe and senderDelayMs).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

typedef struct _GstStructure GstStructure;

namespace jq {

// What the engine knows of its sending beyond webrtcbin's figures.
struct SendFigures {
  std::int64_t bwe_bps = 0;  // the bandwidth estimate; 0 while there is none
  std::int64_t sender_delay_ms = 0;
};

// The video's own figures: the rate sent, and the peer's latest receiver
// report on it.
struct VideoFigures {
  double sent_bps = 0;
  std::optional<std::int64_t> rtt_ms;
  std::optional<double> fraction_lost;  // 0 to 1
};

class GstStatsJson {
 public:
  // `now_ms` is a monotonic time; bit rates come from the bytes sent since
  // the previous call.
  std::string Convert(const GstStructure& stats, std::int64_t now_ms, const SendFigures& send = {});
  // As the last Convert found them.
  const VideoFigures& Video() const { return video_; }

 private:
  struct Sent {
    std::uint64_t bytes = 0;
    std::int64_t at_ms = 0;
  };
  std::map<std::string, Sent> previous_;
  VideoFigures video_;
};

}  // namespace jq
