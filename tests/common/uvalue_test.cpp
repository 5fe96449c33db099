/*
 * Checks that a UValue reports the type it was built from, returns the value unchanged and turns
 * it into text.
 */
#include "common/UValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zg = Zephorama::GAMESERVER;

// Whole doubles print without a decimal point, so 2.0 gives "2", while 100.0 must keep its own
// zeros. The text can lose precision: 1.0000004 gives "1". A default value is the 32-bit integer
// 0.
TEST(UValue, TextFormByType) {
  const struct {
    zg::UValue value;
    zg::UValue::Type type;
    const char* text;
  } cases[] = {
      {zg::UValue(), zg::UValue::Type::kInt32, "0"},
      {zg::UValue(true), zg::UValue::Type::kBool, "true"},
      {zg::UValue(false), zg::UValue::Type::kBool, "false"},
      {zg::UValue(std::int32_t{-42}), zg::UValue::Type::kInt32, "-42"},
      {zg::UValue(std::numeric_limits<std::int32_t>::min()), zg::UValue::Type::kInt32,
       "-2147483648"},
      {zg::UValue(std::numeric_limits<std::int64_t>::max()), zg::UValue::Type::kInt64,
       "9223372036854775807"},
      {zg::UValue(1.5), zg::UValue::Type::kDouble, "1.5"},
      {zg::UValue(2.0), zg::UValue::Type::kDouble, "2"},
      {zg::UValue(100.0), zg::UValue::Type::kDouble, "100"},
      {zg::UValue(-0.125), zg::UValue::Type::kDouble, "-0.125"},
      {zg::UValue(0.1), zg::UValue::Type::kDouble, "0.1"},
      {zg::UValue(1.0000004), zg::UValue::Type::kDouble, "1"},
      {zg::UValue(std::numeric_limits<double>::infinity()), zg::UValue::Type::kDouble, "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The type is checked apart from the text, since "2" alone does not tell a double from an
    // integer.
    EXPECT_EQ(c.value.GetType(), c.type);
    EXPECT_EQ(c.value.ToString(), c.text);
  }
}

TEST(UValue, KeepsItsValue) {
  EXPECT_TRUE(zg::UValue(true).GetBool());
  EXPECT_EQ(zg::UValue(std::int32_t{7}).GetInt32(), 7);
  // Needs more than 32 bits, so storage cut to 32 would return 0.
  EXPECT_EQ(zg::UValue(std::int64_t{1} << 40).GetInt64(), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(zg::UValue(0.25).GetDouble(), 0.25);
}
