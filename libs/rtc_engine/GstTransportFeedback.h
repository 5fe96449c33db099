#pragma once
// Transport-wide congestion-control feedback on webrtcbin 1.22. The offer
// asks the peer for it: the RTCP feedback type "transport-cc" and the RTP
// header extension that numbers every packet across streams (a payloader
// adds that extension by itself once its caps name it, and the RTP session
// writes the numbers). The RTP session turns each feedback report of the
// peer into an upstream event "RTPTWCCPackets" with one entry per packet:
// its send time, its arrival time at the peer or that it was lost, and its
// size. That event passes every element between the session and the
// payloaders, where it is read.
#include <functional>
#include <optional>
#include <vector>

#include "libs/rtc_engine/PacketFeedback.h"

typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;
typedef struct _GstStructure GstStructure;

namespace jq {

// Adds the feedback type and the header extension to every structure of the
// caps an offer is made from, under an extension id none of them uses yet.
void AskForTransportFeedback(GstCaps& offer_caps);

// The packets of one feedback event's structure, in the order sent; nothing
// for any other structure.
std::optional<std::vector<PacketFeedback>> TransportFeedbackOf(const GstStructure& event);

// Calls `on_feedback` (on the RTP session's thread) for every feedback event
// that travels upstream through `pad`. The callable lives as long as the pad.
void WatchTransportFeedback(GstPad& pad, std::function<void(std::vector<PacketFeedback>)> on_feedback);

}  // namespace jq
