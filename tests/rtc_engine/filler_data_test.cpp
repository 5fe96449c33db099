// Filler data in an access unit: where it goes (after the picture's last
// slice, ahead of the agent's trailer), how it is cut into NAL units that
// each fit a packet, and that it is left out when too few bytes are asked.
#include "libs/rtc_engine/FillerData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libs/rtc_engine/RtcEngine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Filler(Bytes head, std::size_t size) {
  Bytes nal(size, 0xFF);
  std::copy(head.begin(), head.end(), nal.begin());
  nal.back() = 0x80;
  return nal;
}

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
const Bytes kTrailer = {0, 0, 0, 1, 0x1E, 'H', 'S', 'P', 'I', 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kH264Filler = {0, 0, 0, 1, 0x0C};
const Bytes kHevcSlice = {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x11};
const Bytes kHevcFiller = {0, 0, 0, 1, 0x4C, 0x01};

Bytes Padded(std::int32_t codec, const Bytes& unit, std::uint32_t bytes) {
  return jq::WithFiller(codec, unit.data(), unit.size(), bytes);
}

TEST(FillerData, GoesAfterTheLastSliceAheadOfTheTrailerInNalUnitsThatFitAPacket) {
  // 2500 bytes: two whole units of 1000 and one of 500.
  const Bytes padding =
      Cat({Filler(kH264Filler, 1000), Filler(kH264Filler, 1000), Filler(kH264Filler, 500)});
  EXPECT_EQ(Padded(jq::kCodecH264, Cat({kSps, kIdr, kTrailer}), 2500), Cat({kSps, kIdr, padding, kTrailer}));
  EXPECT_EQ(Padded(jq::kCodecH264, Cat({kSlice, kTrailer}), 2500), Cat({kSlice, padding, kTrailer}));
  EXPECT_EQ(Padded(jq::kCodecH264, kSlice, 2500), Cat({kSlice, padding}));
  // No slice at all: at the end.
  EXPECT_EQ(Padded(jq::kCodecH264, kTrailer, 2500), Cat({kTrailer, padding}));
  EXPECT_EQ(Padded(jq::kCodecH265, kHevcSlice, 1200), Cat({kHevcSlice, Filler(kHevcFiller, 1000),
                                                           Filler(kHevcFiller, 200)}));
}

TEST(FillerData, TooFewBytesForAUnitAddNothing) {
  const Bytes unit = Cat({kSlice, kTrailer});
  EXPECT_EQ(Padded(jq::kCodecH264, unit, 0), unit);
  EXPECT_EQ(Padded(jq::kCodecH264, unit, 6), unit);
  EXPECT_EQ(Padded(jq::kCodecH264, unit, 7), Cat({kSlice, Filler(kH264Filler, 7), kTrailer}));
  EXPECT_EQ(Padded(jq::kCodecH265, kHevcSlice, 7), kHevcSlice);
  // A remainder too small for a unit of its own is left out.
  EXPECT_EQ(Padded(jq::kCodecH264, kSlice, 1003), Cat({kSlice, Filler(kH264Filler, 1000)}));
}

}  // namespace
