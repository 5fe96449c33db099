/*
 * Computes SHA-256 digests, piecewise or in one call, and builds HMAC on top of them. A context
 * goes through sha256_init, then sha256_update as often as needed, then sha256_final; Transform
 * folds each 64-byte block into the state, and bytes short of a block wait in the context's
 * buffer. The one-shot functions run that sequence on a local context and copy out as much of the
 * digest as was asked for. A context must be initialised again before it hashes another message.
 */
#include "common/Sha256.h"

#include <algorithm>
#include <cstring>

namespace Zephorama::GAMESERVER {

namespace {

constexpr uint32_t kDigestSize = 32;
constexpr uint32_t kBlockSize = 64;

constexpr uint32_t kInitialState[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                       0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

constexpr uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the calls here
// use 2 to 25.
constexpr uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Expands the block's 16 words to 64, mixes them into a working copy of the state over 64 rounds,
// and adds the result to the old state. The unsigned sums wrap modulo 2^32, as the algorithm
// requires.
void Transform(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // The first byte is the most significant whatever the host's byte order: 0x61 0x62 0x63 0x80
    // becomes 0x61626380.
    w[i] = uint32_t{block[i * 4]} << 24 | uint32_t{block[i * 4 + 1]} << 16 |
           uint32_t{block[i * 4 + 2]} << 8 | uint32_t{block[i * 4 + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) +
                        ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) +
                        ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each word is passed on before it is overwritten, and t1 and t2 already
    // hold what is needed from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void CopyPrefix(const uint8_t* digest, uint8_t* output, uint32_t output_length) {
  const uint32_t count = std::min(output_length, kDigestSize);
  // With a count of zero output is not touched, so it may then be null.
  if (count > 0) std::memcpy(output, digest, count);
}

}  // namespace

void sha256_init(sha256_context* context) {
  context->bit_length = 0;
  std::memcpy(context->state, kInitialState, sizeof(context->state));
  context->held = 0;
}

void sha256_update(sha256_context* context, const uint8_t* bytes, uint32_t length) {
  // A held count above 64 would make the subtraction below wrap around and the copy overrun the
  // buffer, so such a context is left unchanged.
  if (context->held > kBlockSize) return;
  while (length > 0) {
    // Whole blocks are hashed straight from the input only while nothing is held, which keeps the
    // bytes in order. With 10 bytes held and 100 arriving, 54 fill the buffer and are hashed with
    // the 10, and the last 46 stay held.
    if (context->held == 0 && length >= kBlockSize) {
      Transform(context->state, bytes);
      context->bit_length += 512;
      bytes += kBlockSize;
      length -= kBlockSize;
      continue;
    }
    const uint32_t take = std::min(kBlockSize - context->held, length);
    std::memcpy(context->buffer + context->held, bytes, take);
    context->held += take;
    bytes += take;
    length -= take;
    if (context->held == kBlockSize) {
      Transform(context->state, context->buffer);
      context->bit_length += 512;
      context->held = 0;
    }
  }
}

void sha256_final(sha256_context* context, uint8_t* digest) {
  // The marker byte needs a free place in the buffer; without one, digest is left unwritten.
  if (context->held >= kBlockSize) return;
  // Until now only whole blocks were counted. The held bytes are added before padding, which must
  // not count towards the message length.
  context->bit_length += uint64_t{context->held} * 8;
  uint32_t used = context->held;
  context->buffer[used++] = 0x80;
  // The last 8 bytes of the final block belong to the length. With 55 bytes held the marker makes
  // 56 and one block is enough; with 56 it makes 57, so this block is filled with zeros and
  // hashed, and the length goes into a further one.
  if (used > 56) {
    std::memset(context->buffer + used, 0, kBlockSize - used);
    Transform(context->state, context->buffer);
    used = 0;
  }
  std::memset(context->buffer + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) {
    // The length is stored most significant byte first: a 3-byte message has 24 bits, so the last
    // byte is 24 and the seven before it are 0.
    context->buffer[56 + i] = static_cast<uint8_t>(context->bit_length >> (56 - 8 * i));
  }
  Transform(context->state, context->buffer);
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      digest[i * 4 + b] = static_cast<uint8_t>(context->state[i] >> (24 - 8 * b));
    }
  }
}

void sha256(const uint8_t* bytes, uint32_t length, uint8_t* output, uint32_t output_length) {
  sha256_context context;
  uint8_t digest[kDigestSize];
  sha256_init(&context);
  sha256_update(&context, bytes, length);
  sha256_final(&context, digest);
  CopyPrefix(digest, output, output_length);
}

// Streams both parts through one context: the same digest as hashing a joined
// copy, without the copy (whose size could also overflow a 32-bit length).
void sha256_concat(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                   uint32_t second_length, uint8_t* output, uint32_t output_length) {
  sha256_context context;
  uint8_t digest[kDigestSize];
  sha256_init(&context);
  sha256_update(&context, first, first_length);
  sha256_update(&context, second, second_length);
  sha256_final(&context, digest);
  CopyPrefix(digest, output, output_length);
}

uint32_t hmac_sha256(const uint8_t* key, uint32_t key_length, const uint8_t* data,
                     uint32_t data_length, uint8_t* output, uint32_t output_length) {
  uint8_t key_block[kBlockSize] = {};
  // A key of up to 64 bytes is followed by the zeros of the initialiser; a longer one is replaced
  // by its 32-byte digest, followed by zeros too.
  if (key_length <= kBlockSize) {
    if (key_length > 0) std::memcpy(key_block, key, key_length);
  } else {
    sha256(key, key_length, key_block, kDigestSize);
  }
  uint8_t inner_pad[kBlockSize];
  uint8_t outer_pad[kBlockSize];
  for (uint32_t i = 0; i < kBlockSize; ++i) {
    inner_pad[i] = key_block[i] ^ 0x36;
    outer_pad[i] = key_block[i] ^ 0x5c;
  }
  uint8_t inner[kDigestSize];
  uint8_t outer[kDigestSize];
  // The outer hash takes all 32 bytes of the inner digest even when the caller wants fewer; only
  // the final copy is cut short.
  sha256_concat(inner_pad, kBlockSize, data, data_length, inner, kDigestSize);
  sha256_concat(outer_pad, kBlockSize, inner, kDigestSize, outer, kDigestSize);
  CopyPrefix(outer, output, output_length);
  return std::min(output_length, kDigestSize);
}

}  // namespace Zephorama::GAMESERVER
