/*
 * Builds the play token from ten random bytes and keeps the current one under a lock. Renew draws
 * and stores a token, Get copies it out.
 */
#include "src/PlayToken.h"

#include "common/LogMessage.h"
#include "platform/byte_order.h"
#include "platform/secure_random.h"
#include "common/LogLevel.h"

namespace Zephorama::GAMESERVER {

// There is no separator or padding: 12 and 32773 give "125", since the mask turns 32773 into 5.
// The two numbers therefore cannot be read back from the token.
std::string PlayToken::Format(std::uint64_t first, std::uint32_t second) {
  return std::to_string(first) + std::to_string(second & kSecondNumberMask);
}

std::optional<std::string> PlayToken::Generate() {
  // Eight bytes make the first number and two the second, whose top bit Format masks off.
  unsigned char bytes[10] = {};
  if (platform::FillSecureRandom(bytes, sizeof(bytes)) != platform::SecureRandomResult::kFilled) {
    return std::nullopt;
  }
  return Format(platform::LoadLe64(bytes), platform::LoadLe16(bytes + 8));
}

std::string PlayToken::Renew() {
  // Drawn before the lock is taken, so readers wait only for the assignment.
  std::optional<std::string> fresh = Generate();
  if (!fresh) ZEB_LOG(loglevel::kError) << "[GameServer::RenewPlayToken] secure random source failed";
  std::lock_guard<std::mutex> guard(lock_);
  token_ = fresh.value_or(std::string());
  return token_;
}

std::string PlayToken::Get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return token_;
}

}  // namespace Zephorama::GAMESERVER
