#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104, block size 64) over byte
// buffers. No state lives outside the caller's context record.
#include <cstdint>

namespace Zephorama::GAMESERVER {

struct sha256_context {
  uint64_t bit_length;  // whole blocks so far, plus the held bits at the end
  uint32_t state[8];
  uint32_t held;  // bytes waiting in buffer (0..63 between calls)
  uint8_t buffer[64];
};

void sha256_init(sha256_context* context);
void sha256_update(sha256_context* context, const uint8_t* bytes, uint32_t length);
// Writes the 32-byte digest.
void sha256_final(sha256_context* context, uint8_t* digest);

// One-shot digests: copy the first min(output_length, 32) digest bytes.
void sha256(const uint8_t* bytes, uint32_t length, uint8_t* output, uint32_t output_length);
void sha256_concat(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                   uint32_t second_length, uint8_t* output, uint32_t output_length);

// Writes the first min(output_length, 32) bytes of the HMAC and returns that count.
uint32_t hmac_sha256(const uint8_t* key, uint32_t key_length, const uint8_t* data,
                     uint32_t data_length, uint8_t* output, uint32_t output_length);

}  // namespace Zephorama::GAMESERVER
