/*
 * Undoes AES-256 in chained blocks and strips the fill from the plain text. The substitution
 * tables are computed at compile time with the same Multiply that the column step uses at run
 * time. The longer aes256_cbc_decrypt_pkcs7 is the full path: it checks the lengths, copies the
 * input to the output, expands the key, decrypts in place and measures the data. The shorter one
 * fetches the key and iv first and then calls it. A context must be initialised before decrypting,
 * since the round keys and the chaining block are both read from it.
 */
#include "common/Aes256Cbc.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/ConfigCipherSettings.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kRounds = 14;
constexpr int kKeyWords = 8;

// Doubling in GF(2^8): the cast drops the bit shifted out and the xor with 0x1b folds it back in,
// so 0x80 becomes 0x1b.
constexpr uint8_t TimesTwo(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

// Shift-and-add over the bits of y, with xor as the addition: y = 14 adds 2x, 4x and 8x, so
// Multiply(3, 14) is 6 ^ 12 ^ 24 = 18.
constexpr uint8_t Multiply(uint8_t x, uint8_t y) {
  uint8_t product = 0;
  for (; y != 0; y >>= 1, x = TimesTwo(x)) {
    if (y & 1) product ^= x;
  }
  return product;
}

constexpr uint8_t RotateLeft8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box from its definition (multiplicative inverse, then the affine map),
// so no hand-copied table can hold a typo.
constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inverse = 0;
    if (x != 0) {
      uint8_t power = static_cast<uint8_t>(x);  // x^254 = x^-1 in GF(2^8)
      inverse = 1;
      for (int bit = 0; bit < 8; ++bit) {
        // 254 has every bit but the lowest set, so the product collects x^2, x^4 and so on up to
        // x^128. Zero has no inverse and keeps 0, which makes kSbox[0] equal 0x63.
        if ((254 >> bit) & 1) inverse = Multiply(inverse, power);
        power = Multiply(power, power);
      }
    }
    box[x] = static_cast<uint8_t>(inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^
                                  RotateLeft8(inverse, 3) ^ RotateLeft8(inverse, 4) ^ 0x63);
  }
  return box;
}

constexpr std::array<uint8_t, 256> MakeInverseSbox(const std::array<uint8_t, 256>& box) {
  std::array<uint8_t, 256> inverse{};
  for (int x = 0; x < 256; ++x) inverse[box[x]] = static_cast<uint8_t>(x);
  return inverse;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
constexpr std::array<uint8_t, 256> kInverseSbox = MakeInverseSbox(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kInverseSbox[0x63] == 0x00);

void ExpandKey(uint8_t* round_key, const uint8_t* key) {
  std::memcpy(round_key, key, kKeyWords * 4);
  uint8_t rcon = 0x01;
  // The schedule has 60 words, the first eight being the key itself. Each later word is the one
  // eight places back xored with t, so words must be made in ascending order.
  for (int i = kKeyWords; i < 4 * (kRounds + 1); ++i) {
    uint8_t t[4];
    std::memcpy(t, &round_key[(i - 1) * 4], 4);
    if (i % kKeyWords == 0) {
      // Saved because the rotation overwrites t[0] before t[3] needs it.
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ rcon);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
      rcon = TimesTwo(rcon);
    } else if (i % kKeyWords == 4) {
      // AES-256 substitutes once more halfway through each group of eight words, without rotation
      // or round constant.
      for (uint8_t& b : t) b = kSbox[b];
    }
    for (int b = 0; b < 4; ++b) round_key[i * 4 + b] = round_key[(i - kKeyWords) * 4 + b] ^ t[b];
  }
}

void AddRoundKey(uint8_t* state, const uint8_t* round_key, int round) {
  for (uint32_t i = 0; i < kAesBlockSize; ++i) state[i] ^= round_key[round * kAesBlockSize + i];
}

// Inverse ShiftRows and SubBytes together; the state is column-major.
void InverseShiftAndSubstitute(uint8_t* state) {
  uint8_t shifted[kAesBlockSize];
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      // Row r moves right by r columns: the byte at column 3, row 1 goes from index 13 to index 1.
      // Writing to a second array keeps bytes that are still to be read from being overwritten.
      shifted[((column + row) % 4) * 4 + row] = kInverseSbox[state[column * 4 + row]];
    }
  }
  std::memcpy(state, shifted, kAesBlockSize);
}

void InverseMixColumns(uint8_t* state) {
  for (int column = 0; column < 4; ++column) {
    uint8_t* c = &state[column * 4];
    const uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    c[0] = Multiply(a0, 14) ^ Multiply(a1, 11) ^ Multiply(a2, 13) ^ Multiply(a3, 9);
    c[1] = Multiply(a0, 9) ^ Multiply(a1, 14) ^ Multiply(a2, 11) ^ Multiply(a3, 13);
    c[2] = Multiply(a0, 13) ^ Multiply(a1, 9) ^ Multiply(a2, 14) ^ Multiply(a3, 11);
    c[3] = Multiply(a0, 11) ^ Multiply(a1, 13) ^ Multiply(a2, 9) ^ Multiply(a3, 14);
  }
}

// Uses the round keys backwards, from 14 to 0, exactly as ExpandKey made them. In that form a key
// must be added before InverseMixColumns, not after it; the last round has no column mixing.
void InverseCipher(uint8_t* state, const uint8_t* round_key) {
  AddRoundKey(state, round_key, kRounds);
  for (int round = kRounds - 1; round > 0; --round) {
    InverseShiftAndSubstitute(state);
    AddRoundKey(state, round_key, round);
    InverseMixColumns(state);
  }
  InverseShiftAndSubstitute(state);
  AddRoundKey(state, round_key, 0);
}

int32_t Fail() {
  std::printf("AES256_CBC_decrypt_buffer, pkcs7_padding_data_length failed!");
  std::fflush(stdout);
  return -1;
}

}  // namespace

void AES256_init_ctx_iv(aes256_context* context, const uint8_t* key, const uint8_t* iv) {
  ExpandKey(context->round_key, key);
  std::memcpy(context->iv, iv, kAesBlockSize);
}

void AES256_CBC_decrypt_buffer(aes256_context* context, uint8_t* buffer, uint32_t length) {
  // The offset never passes length, so the unsigned subtraction cannot wrap, whereas offset + 16
  // could near the top of the range. A length of 40 decrypts at 0 and 16 and stops with 8 bytes
  // left.
  for (uint32_t offset = 0; length - offset >= kAesBlockSize; offset += kAesBlockSize) {
    uint8_t* block = buffer + offset;
    uint8_t ciphertext[kAesBlockSize];
    // InverseCipher overwrites the block, but its ciphertext is still needed to unchain the next
    // one.
    std::memcpy(ciphertext, block, kAesBlockSize);
    InverseCipher(block, context->round_key);
    for (uint32_t i = 0; i < kAesBlockSize; ++i) block[i] ^= context->iv[i];
    std::memcpy(context->iv, ciphertext, kAesBlockSize);
  }
}

uint32_t pkcs7_padding_data_length(const uint8_t* buffer, uint32_t length, uint32_t block_size) {
  if (block_size == 0 || length < block_size || length % block_size != 0) return 0;
  const uint32_t fill = buffer[length - 1];
  // A block of nothing but fill is refused too: with length 16 and fill 16, 16 < 17 gives 0, so 0
  // can stand for failure alone.
  if (fill == 0 || fill > block_size || length < fill + 1) return 0;
  // With length 32 and a last byte of 5, this checks bytes 27 to 30 and the result is 27.
  for (uint32_t i = length - fill; i < length - 1; ++i) {
    if (buffer[i] != fill) return 0;
  }
  return length - fill;
}

int32_t aes256_cbc_decrypt_pkcs7(uint8_t* output, uint32_t output_capacity, uint32_t& plain_length,
                                 const uint8_t* input, uint32_t input_length, const uint8_t* key,
                                 const uint8_t* iv) {
  if (input_length == 0 || input_length % kAesBlockSize != 0) return Fail();
  if (input_length > output_capacity) return Fail();
  // memmove lets input and output overlap or be the same buffer. From here on the output is
  // overwritten even if the fill turns out not to be valid.
  std::memmove(output, input, input_length);
  aes256_context context;
  AES256_init_ctx_iv(&context, key, iv);
  AES256_CBC_decrypt_buffer(&context, output, input_length);
  const uint32_t data_length = pkcs7_padding_data_length(output, input_length, kAesBlockSize);
  if (data_length == 0) return Fail();
  plain_length = data_length;
  return 0;
}

int32_t aes256_cbc_decrypt_pkcs7(uint8_t* output, uint32_t output_capacity, uint32_t& plain_length,
                                 const uint8_t* input, uint32_t input_length) {
  const std::optional<ConfigCipherKey> cipher = ConfigCipherSettings::instance().Get();
  if (!cipher) return Fail();
  return aes256_cbc_decrypt_pkcs7(output, output_capacity, plain_length, input, input_length,
                                  reinterpret_cast<const uint8_t*>(cipher->key.data()),
                                  reinterpret_cast<const uint8_t*>(cipher->iv.data()));
}

}  // namespace Zephorama::GAMESERVER
