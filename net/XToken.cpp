/*
 * Builds an HS256 JSON web token from claims and a signing moment. The header and payload texts
 * are base64url-encoded and joined with a dot, and an HMAC-SHA256 over that joined text, keyed
 * with the claims' sk, becomes the third part. The moment supplies both expiry and nonce, so equal
 * claims and moment give an equal token.
 */
#include "net/XToken.h"

#include <json/json.h>

#include <cstdlib>
#include <ctime>

#include "common/Sha256.h"
#include "net/Base64Url.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::int64_t kLifetimeSeconds = 600;
// glibc's generator reaches 2^31 - 1; the nonce keeps the 15-bit range.
constexpr int kNonceRange = 32768;

std::string Encode(const std::string& text) {
  return Base64UrlEncode(kBase64UrlAlphabet, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size());
}

}  // namespace

SigningMoment CurrentSigningMoment() {
  const std::time_t now = std::time(nullptr);
  std::srand(static_cast<unsigned>(now));
  return SigningMoment{static_cast<std::int64_t>(now), std::rand() % kNonceRange};
}

// The closing newline is encoded and signed with the rest, so dropping it changes the token.
std::string XTokenHeaderText() { return "{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n"; }

std::string XTokenPayloadText(const XTokenClaims& claims, const SigningMoment& moment) {
  Json::Value payload(Json::objectValue);
  payload["ak"] = claims.ak;
  payload["cid"] = Json::Int64(claims.cid);
  // In milliseconds: a moment of 1000 s gives (1000 + 600) * 1000 = 1600000.
  payload["exp"] = Json::Int64((moment.unix_seconds + kLifetimeSeconds) * 1000);
  payload["nonce"] = std::to_string(moment.nonce);
  Json::StreamWriterBuilder writer;
  // Empty indentation keeps the JSON on one line.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, payload) + "\n";
}

std::string MakeJwtHS256(const XTokenClaims& claims, const SigningMoment& moment) {
  const std::string signed_part =
      Encode(XTokenHeaderText()) + "." + Encode(XTokenPayloadText(claims, moment));
  unsigned char digest[32] = {};
  // Signs the encoded text, dot included, not the raw JSON.
  hmac_sha256(reinterpret_cast<const uint8_t*>(claims.sk.data()),
              static_cast<uint32_t>(claims.sk.size()),
              reinterpret_cast<const uint8_t*>(signed_part.data()),
              static_cast<uint32_t>(signed_part.size()), digest, sizeof(digest));
  return signed_part + "." + Base64UrlEncode(kBase64UrlAlphabet, digest, sizeof(digest));
}

std::string MakeJwtHS256(const XTokenClaims& claims) {
  return MakeJwtHS256(claims, CurrentSigningMoment());
}

}  // namespace Zephorama::GAMESERVER
