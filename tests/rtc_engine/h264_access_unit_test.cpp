// What the engine reads of an H.264 access unit: the encoder's trailer comes
// off only when it ends the unit, and the profile-level-id is the first
// sequence parameter set's, behind either form of start code.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/H264AccessUnit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Concatenates the parts in order into a new buffer, so the shared constants stay untouched.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

const Bytes kTrailer(std::begin(jq::kEncoderTrailer), std::end(jq::kEncoderTrailer));
const Bytes kSlice = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x21};
// The three bytes after 0x67 are the ones expected back, as the hex text "42c020".
const Bytes kSps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x20, 0x8c, 0x8d, 0x40};
const Bytes kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80};

TEST(H264AccessUnit, TheEncodersTrailerComesOffOnlyWhereItEndsTheUnit) {
  struct Case {
    const char* name;
    Bytes unit;
    // The number of leading bytes that remain; the unit itself is not modified. It equals the full
    // size unless the complete trailer stands at the very end.
    std::size_t kept;
  };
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
  // An empty unit may come with a null pointer, which must give 0 without being read.
  EXPECT_EQ(jq::SizeWithoutEncoderTrailer(nullptr, 0), 0u);
}

TEST(H264AccessUnit, TheProfileLevelIdIsTheFirstSequenceParameterSets) {
  // Dropping the first zero turns the four-byte start code into the three-byte form.
  const Bytes three_byte_start(kSps.begin() + 1, kSps.end());
  const Bytes other_sps = {0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x2a, 0xac};
  struct Case {
    const char* name;
    Bytes unit;
    // Empty when the unit has no complete id. The "cut short" case keeps 7 bytes: four of start
    // code, 0x67, 0x42 and 0xc0. The third id byte is missing, so no partial id may be returned.
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"key frame", Join({kSps, kPps, kSlice}), "42c020"},
      {"three-byte start code", Join({three_byte_start, kSlice}), "42c020"},
      {"the first of two", Join({kSps, other_sps}), "42c020"},
      {"after another unit", Join({kSlice, other_sps}), "64002a"},
      {"delta frame", Join({kSlice, kTrailer}), std::nullopt},
      {"cut short", Bytes(kSps.begin(), kSps.begin() + 7), std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares optionals, so a missing id and a wrong one both fail, and the case name tells which
    // input it was.
    EXPECT_EQ(jq::ProfileLevelIdOf(c.unit.data(), c.unit.size()), c.id) << c.name;
  }
}

}  // namespace
