#pragma once
// The short-lived token with which the agent proves itself to the link-token
// service: a JSON Web Token signed with HMAC-SHA256 (HS256) whose key is the
// container's secret access key. Tokens signed in the same second for the
// same claims are identical.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

struct XTokenClaims {
  std::string ak;          // access key id
  std::string sk;          // secret access key: the HMAC key, never written anywhere
  std::int64_t cid = -1;   // container id, -1 when not set
};

// When a token is signed, and the nonce drawn for it.
struct SigningMoment {
  std::int64_t unix_seconds = 0;
  int nonce = 0;  // 0..32767
};

// Now, with the nonce drawn after seeding the process's generator with the
// current second (so it only changes from one second to the next).
SigningMoment CurrentSigningMoment();

// {"alg":"HS256","typ":"JWT"} and a line feed.
std::string XTokenHeaderText();

// The claims' public part, keys in ascending order, no blanks, then a line
// feed; the expiry is ten minutes after `moment`, in milliseconds.
std::string XTokenPayloadText(const XTokenClaims& claims, const SigningMoment& moment);

std::string MakeJwtHS256(const XTokenClaims& claims, const SigningMoment& moment);
std::string MakeJwtHS256(const XTokenClaims& claims);

}  // namespace Zephorama::GAMESERVER
