#pragma once
// Filler data: NAL units that a decoder skips (H.264 type 12, HEVC type
// 38), put into an access unit to pad it to more bytes on the wire. The
// engine pads frames this way when it probes the link: the extra packets
// are ordinary packets of the video, acknowledged in the peer's feedback
// like the rest, and nothing of the picture changes.
//
// The filler goes right after the picture's last slice, as the standards
// place it, ahead of whatever follows the slices (the agent's own trailer
// NAL unit, an end of sequence): a browser that meets NAL units after that
// trailer takes the frame for broken. Each filler NAL unit is short enough
// to travel in one packet, never in fragments (a fragment's first bytes
// are read as a slice header).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace jq {

// The access unit (Annex B byte stream) of `codec` (kCodecH264 or
// kCodecH265) with about `filler_bytes` more of filler data; unchanged when
// that is too few to make one filler NAL unit.
std::vector<std::uint8_t> WithFiller(std::int32_t codec, const std::uint8_t* data, std::size_t size,
                                     std::uint32_t filler_bytes);

}  // namespace jq
