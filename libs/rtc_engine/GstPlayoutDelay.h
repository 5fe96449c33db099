#pragma once
// The playout-delay RTP header extension: the sender tells the receiver the
// least and most time it may hold a picture before showing it. A browser
// otherwise sizes its playout buffer for smooth video; a game wants each
// picture shown as soon as it is decoded, so every video packet says
// min = max = 0. The offer names the extension; the answer decides the id
// it goes under, or that the peer does not take it.
#include <gst/sdp/gstsdpmessage.h>  // its message type is an unnamed struct: no forward declaration

#include <atomic>
#include <memory>
#include <optional>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;

namespace jq {

extern const char* const kPlayoutDelayUri;

// Adds the extension to every structure of the caps an offer is made from,
// under an extension id none of them uses yet.
void OfferPlayoutDelay(GstCaps& offer_caps);

// The id the answer's video section maps the extension to; nothing when the
// answer leaves it out (or gives it an id one-byte headers cannot carry).
std::optional<int> PlayoutDelayIdOf(const GstSDPMessage& answer);

enum class PlayoutDelayWrite { kWritten, kAlreadyThere, kNotWritten };

// Adds the extension with min = max = 0 under `id` to one RTP packet beside
// the one-byte extensions it already has. A packet that is not RTP, or whose
// extensions use two-byte headers, is left as it is.
PlayoutDelayWrite AddPlayoutDelay(GstBuffer& packet, int id);

// Adds the extension to every RTP packet (single or in a list) that leaves
// through `pad`, under the id `id` holds at that moment; none while it is 0.
void WritePlayoutDelay(GstPad& pad, std::shared_ptr<const std::atomic<int>> id);

}  // namespace jq
