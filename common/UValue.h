#pragma once
// A tagged scalar (boolean, 32-bit or 64-bit integer, double) that keeps its
// text form: "true"/"false", decimal, or fixed-point without trailing zeros.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

class UValue {
 public:
  enum class Type { kBool, kInt32, kInt64, kDouble };

  UValue();  // 32-bit integer 0
  explicit UValue(bool value);
  explicit UValue(std::int32_t value);
  explicit UValue(std::int64_t value);
  explicit UValue(double value);

  Type GetType() const { return type_; }
  bool GetBool() const { return bool_; }
  std::int32_t GetInt32() const { return int32_; }
  std::int64_t GetInt64() const { return int64_; }
  double GetDouble() const { return double_; }

  // The cached text form.
  const std::string& ToString() const { return text_; }

 private:
  static std::string FixedPointText(double value);

  Type type_;
  bool bool_ = false;
  std::int32_t int32_ = 0;
  std::int64_t int64_ = 0;
  double double_ = 0.0;
  std::string text_;
};

}  // namespace Zephorama::GAMESERVER
