#include "libs/rtc_engine/FillerData.h"

#include <algorithm>

#include "libs/rtc_engine/RtcEngine.h"

namespace jq {

namespace {

// Start code, then the NAL header: H.264 type 12; HEVC type 38 in layer 0
// with temporal id 1 (the header's last field counts from one).
constexpr std::uint8_t kH264Head[] = {0, 0, 0, 1, 12};
constexpr std::uint8_t kH265Head[] = {0, 0, 0, 1, 38 << 1, 1};
// The payload's bytes are all ones (never a start code); the trailing bits
// close it.
constexpr std::uint8_t kFill = 0xFF;
constexpr std::uint8_t kTrailingBits = 0x80;
// A filler NAL unit's size at most: one packet's payload, with room for the
// RTP header and its extensions.
constexpr std::size_t kMostNalBytes = 1000;

bool IsSlice(std::int32_t codec, std::uint8_t header) {
  if (codec == kCodecH265) return ((header >> 1) & 0x3F) < 32;
  const int type = header & 0x1F;
  return type >= 1 && type <= 5;
}

// Where the last slice's NAL unit ends: the start code of the NAL unit that
// follows it (its leading zero included), or the end.
std::size_t AfterLastSlice(std::int32_t codec, const std::uint8_t* data, std::size_t size) {
  std::size_t after = size;
  bool in_slice = false;
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::size_t code = i > 0 && data[i - 1] == 0 ? i - 1 : i;
    if (in_slice) after = code;
    in_slice = IsSlice(codec, data[i + 3]);
    if (in_slice) after = size;
    i += 2;
  }
  return after;
}

}  // namespace

std::vector<std::uint8_t> WithFiller(std::int32_t codec, const std::uint8_t* data, std::size_t size,
                                     std::uint32_t filler_bytes) {
  const bool hevc = codec == kCodecH265;
  const std::uint8_t* head = hevc ? kH265Head : kH264Head;
  const std::size_t head_size = hevc ? sizeof(kH265Head) : sizeof(kH264Head);
  std::vector<std::uint8_t> filler;
  // Each with at least one byte of payload before the trailing bits.
  for (std::size_t left = filler_bytes; left >= head_size + 2;) {
    const std::size_t nal = std::min(left, kMostNalBytes);
    const std::size_t at = filler.size();
    filler.resize(at + nal, kFill);
    std::copy(head, head + head_size, filler.begin() + static_cast<std::ptrdiff_t>(at));
    filler.back() = kTrailingBits;
    left -= nal;
  }
  const std::size_t at = AfterLastSlice(codec, data, size);
  std::vector<std::uint8_t> unit(data, data + at);
  unit.insert(unit.end(), filler.begin(), filler.end());
  unit.insert(unit.end(), data + at, data + size);
  return unit;
}

}  // namespace jq
