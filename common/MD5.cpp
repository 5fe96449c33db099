/*
 * Computes MD5 digests piece by piece: Init sets the starting state, Update collects bytes into
 * 64-byte blocks and runs Transform on each full one, and Final pads, appends the bit length and
 * writes the digest and its text. buffer_ holds the unfinished block and count_ tells how full it
 * is, so both must advance together. DigestFile runs the whole sequence over one file.
 */
#include "common/MD5.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/byte_order.h"
#include "platform/regular_file.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Step i of the 64, with every index and constant fixed at compile time so
// that the whole transform unrolls. The roles of A, B, C and D rotate by one
// word per step (RFC 1321: [ABCD 0 7 1] [DABC 1 12 2] ...).
template <int i>
inline void Step(uint32_t v[4], const uint32_t x[16]) {
  // The words stay in place and their roles move instead: step 1 has a = 3, b = 0, c = 1, d = 2,
  // so it updates v[3].
  constexpr int a = (4 - i % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
  constexpr int round = i / 16;
  constexpr int g = round == 0   ? i
                    : round == 1 ? (5 * i + 1) % 16
                    : round == 2 ? (3 * i + 5) % 16
                                 : (7 * i) % 16;
  uint32_t f;
  if constexpr (round == 0) {
    // Picks bits of c where b is set and of d elsewhere; the same as (b & c) | (~b & d) with one
    // operation fewer.
    f = v[d] ^ (v[b] & (v[c] ^ v[d]));
  } else if constexpr (round == 1) {
    f = v[c] ^ (v[d] & (v[b] ^ v[c]));
  } else if constexpr (round == 2) {
    f = v[b] ^ v[c] ^ v[d];
  } else {
    f = v[c] ^ (v[b] | ~v[d]);
  }
  v[a] = v[b] + RotateLeft(v[a] + f + kSine[i] + x[g], kShift[round][i % 4]);
}

// The comma fold runs the steps strictly from left to right, which they need because each reads
// words that earlier steps wrote.
template <int... i>
inline void AllSteps(uint32_t v[4], const uint32_t x[16], std::integer_sequence<int, i...>) {
  (Step<i>(v, x), ...);
}

void EncodeLittleEndian(uint8_t* out, const uint32_t* words, int count) {
  for (int i = 0; i < count; ++i) {
    platform::StoreLe32(out + i * 4, words[i]);
  }
}

}  // namespace

MD5::MD5() {
  ClearResult();
  std::memset(buffer_, 0, sizeof(buffer_));
  Init();
}

void MD5::Init() {
  std::memcpy(state_, kInitialState, sizeof(state_));
  count_[0] = count_[1] = 0;
}

void MD5::ClearResult() {
  std::memset(digest_, 0, sizeof(digest_));
  hex_text_[0] = '\0';
}

void MD5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Builds each word low byte first whatever the host's byte order. Widening to uint32_t before
    // the shift keeps a high byte from reaching the sign bit of an int.
    x[i] = uint32_t{block[i * 4]} | uint32_t{block[i * 4 + 1]} << 8 |
           uint32_t{block[i * 4 + 2]} << 16 | uint32_t{block[i * 4 + 3]} << 24;
  }
  uint32_t words[4] = {state_[0], state_[1], state_[2], state_[3]};
  AllSteps(words, x, std::make_integer_sequence<int, 64>{});
  for (int i = 0; i < 4; ++i) state_[i] += words[i];
}

void MD5::Update(const uint8_t* bytes, uint32_t length) {
  // The bit count divided by 8, modulo 64, is the number of bytes already waiting in buffer_.
  uint32_t index = (count_[0] >> 3) & 0x3f;
  count_[0] += length << 3;
  // A sum smaller than its addend means the low word wrapped. The next line adds the bits that
  // length << 3 loses: 0x20000000 bytes add 0 to the low word and 1 to the high one.
  if (count_[0] < (length << 3)) ++count_[1];
  count_[1] += length >> 29;

  const uint32_t part = 64 - index;
  uint32_t i = 0;
  // With 60 bytes waiting and 70 arriving, 4 complete the buffer, 64 are transformed straight from
  // the input and the last 2 are kept at the buffer's start.
  if (length >= part) {
    std::memcpy(&buffer_[index], bytes, part);
    Transform(buffer_);
    for (i = part; length - i >= 64; i += 64) Transform(&bytes[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&buffer_[index], &bytes[i], length - i);
}

void MD5::Final() {
  static const uint8_t kFill[64] = {0x80};
  uint8_t bits[8];
  // The length must be saved before padding, because Update counts the padding bytes too.
  EncodeLittleEndian(bits, count_, 2);
  const uint32_t index = (count_[0] >> 3) & 0x3f;
  // Padding stops 8 bytes short of a block end, leaving room for the length, and is at least one
  // byte: index 55 adds 1, while index 56 adds 64, all of kFill.
  Update(kFill, index < 56 ? 56 - index : 120 - index);
  Update(bits, 8);
  EncodeLittleEndian(digest_, state_, 4);
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in hex_text_[32].
  for (int i = 0; i < 16; ++i) std::snprintf(&hex_text_[i * 2], 3, "%02x", digest_[i]);

  std::memset(state_, 0, sizeof(state_));
  std::memset(count_, 0, sizeof(count_));
  std::memset(buffer_, 0, sizeof(buffer_));
}

const char* MD5::DigestFile(const char* path) {
  Init();
  // Clearing first makes a failed open return an empty text, not the previous file's digest.
  ClearResult();
  // A FIFO or device counts as a file that cannot be opened: it would block
  // or never end.
  platform::RegularFile file(path);
  if (!file.IsOpen()) {
    std::printf("%s can't be opened\n", path);
    std::fflush(stdout);
    return hex_text_;
  }
  uint8_t block[1024];
  long got;
  while ((got = file.Read(block, sizeof(block))) > 0) {
    Update(block, static_cast<uint32_t>(got));
  }
  const bool read_failed = got < 0;
  // Runs after a failed read as well, since it also wipes the running state; its result is then
  // discarded.
  Final();
  // A failed read is not the end of the file: a digest of the bytes read so
  // far would look valid and silently differ from the file's real digest.
  if (read_failed) {
    ClearResult();
    std::printf("%s can't be read\n", path);
    std::fflush(stdout);
  }
  return hex_text_;
}

}  // namespace Zephorama::GAMESERVER
