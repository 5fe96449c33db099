#pragma once
// The play token that players present: two decimal numbers written one after
// the other, a 64-bit one and one from 0 to 32767, both drawn from the
// kernel's secure generator at each renewal. Renewed and read from several
// threads, so every access takes the lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

class PlayToken {
 public:
  static constexpr std::uint32_t kSecondNumberMask = 0x7fff;

  // The token made of these two numbers (the second reduced to 0..32767).
  static std::string Format(std::uint64_t first, std::uint32_t second);
  // A fresh token, or nothing when the generator fails.
  static std::optional<std::string> Generate();

  // Replaces the token with a fresh one and returns a copy. When the
  // generator fails the token becomes empty, which no check accepts.
  std::string Renew();
  // A copy of the current token; empty before the first renewal.
  std::string Get() const;

 private:
  mutable std::mutex lock_;
  std::string token_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
