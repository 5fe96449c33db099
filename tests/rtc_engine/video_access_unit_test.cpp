// What the engine reads of an access unit: the encoder's trailer comes off
// only when it ends the unit, and the profile and level are the first
// sequence parameter set's, behind either form of start code and read
// without the emulation-prevention bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/VideoAccessUnit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Nothing is put between the parts, so each must bring its own start code.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

const Bytes kTrailer(std::begin(jq::kEncoderTrailer), std::end(jq::kEncoderTrailer));
const Bytes kSlice = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x21};
// After the start code, the low five bits of the next byte give the unit's type: 0x67 gives 7, a
// sequence parameter set. The three bytes behind it are profile, constraint flags and level, here
// 42 c0 20.
const Bytes kSps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x20, 0x8c, 0x8d, 0x40};
const Bytes kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80};

TEST(VideoAccessUnit, TheEncodersTrailerComesOffOnlyWhereItEndsTheUnit) {
  struct Case {
    const char* name;
    Bytes unit;
    std::size_t kept;
  };
  // The near misses matter most: a unit one byte shorter than the trailer must not be compared
  // from before its start, and the changed byte works only while the real trailer does not end in
  // 0x01.
  const Case cases[] = {
      {"key frame with trailer", Join({kSps, kPps, kSlice, kTrailer}), kSps.size() + kPps.size() + kSlice.size()},
      {"delta frame with trailer", Join({kSlice, kTrailer}), kSlice.size()},
      {"no trailer", kSlice, kSlice.size()},
      {"trailer inside, not at the end", Join({kTrailer, kSlice}), kTrailer.size() + kSlice.size()},
      {"trailer alone", kTrailer, 0},
      {"shorter than the trailer", Bytes(kTrailer.begin() + 1, kTrailer.end()), kTrailer.size() - 1},
      {"trailer with one byte changed", Join({kSlice, Bytes(kTrailer.begin(), kTrailer.end() - 1), {0x01}}),
       kSlice.size() + kTrailer.size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jq::SizeWithoutEncoderTrailer(c.unit.data(), c.unit.size()), c.kept) << c.name;
  }
  // An empty unit has no bytes to look at, so the null pointer must not be read.
  EXPECT_EQ(jq::SizeWithoutEncoderTrailer(nullptr, 0), 0u);
}

TEST(VideoAccessUnit, H264ProfileLevelIdIsTheFirstSequenceParameterSets) {
  const Bytes three_byte_start(kSps.begin() + 1, kSps.end());
  // Its profile and level differ from those of kSps, so the result shows which of the two sets was
  // read.
  const Bytes other_sps = {0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x2a, 0xac};
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<std::string> id;
  };
  // The cut unit keeps seven bytes, up to 42 c0: without the level there must be no id, not a
  // partial one.
  const Case cases[] = {
      {"key frame", Join({kSps, kPps, kSlice}), "42c020"},
      {"three-byte start code", Join({three_byte_start, kSlice}), "42c020"},
      {"the first of two", Join({kSps, other_sps}), "42c020"},
      {"after another unit", Join({kSlice, other_sps}), "64002a"},
      {"delta frame", Join({kSlice, kTrailer}), std::nullopt},
      {"cut short", Bytes(kSps.begin(), kSps.begin() + 7), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jq::ProfileLevelIdOf(c.unit.data(), c.unit.size()), c.id) << c.name;
  }
}

// An H.265 SPS: header, ids, then profile space, tier and profile, 32
// compatibility flags and 48 constraint bits, whose runs of zeros carry
// emulation-prevention bytes, then the level.
Bytes H265Sps(std::uint8_t tier_and_profile, std::uint8_t level) {
  // Three of the 0x03 bytes, each after two zeros, are emulation prevention. A reader that counted
  // them would take the level three bytes too early and find 0x00.
  return {0x00, 0x00, 0x00, 0x01, 0x42, 0x01, 0x01, tier_and_profile, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90,
          0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, level,           0xa0, 0x02, 0x80};
}

TEST(VideoAccessUnit, H265ProfileTierAndLevelAreTheFirstSequenceParameterSets) {
  const Bytes vps = {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
  const Bytes idr = {0x00, 0x00, 0x01, 0x26, 0x01, 0xaf, 0x06};
  const Bytes sps = H265Sps(0x01, 120);
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<jq::H265ProfileTierLevel> profile;
  };
  // In 0x22 the top two bits are the profile space (0), the next is the tier (1) and the low five
  // are the profile (2). The level byte is thirty times the level: 153 / 30 = 5.1. The cut unit
  // ends inside the constraint bits, before the level.
  const Case cases[] = {
      {"key frame, Main level 4", Join({vps, sps, idr}), jq::H265ProfileTierLevel{1, 0, 120}},
      {"high tier, Main 10, level 5.1", Join({H265Sps(0x22, 153)}), jq::H265ProfileTierLevel{2, 1, 153}},
      {"no parameter set", Join({vps, idr}), std::nullopt},
      {"cut short", Bytes(sps.begin(), sps.begin() + 15), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jq::H265ProfileTierLevelOf(c.unit.data(), c.unit.size()), c.profile) << c.name;
  }
  EXPECT_EQ(jq::H265FormatParameters({1, 0, 120}), "profile-id=1;tier-flag=0;level-id=120");
  EXPECT_EQ(jq::H264FormatParameters("42c020"), "profile-level-id=42c020;level-asymmetry-allowed=1");
}

}  // namespace
