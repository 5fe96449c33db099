#pragma once
// AES-256-CBC decryption (FIPS 197, NIST SP 800-38A) with PKCS#7 fill
// removal, for the configuration values that are stored encrypted.
#include <cstdint>

namespace Zephorama::GAMESERVER {

constexpr uint32_t kAes256KeySize = 32;
constexpr uint32_t kAesBlockSize = 16;

// One call's cipher state: 15 expanded round keys and the chaining block.
struct aes256_context {
  uint8_t round_key[240];
  uint8_t iv[kAesBlockSize];
};

// Expands the 32-byte key and sets the chaining block to the 16-byte iv.
void AES256_init_ctx_iv(aes256_context* context, const uint8_t* key, const uint8_t* iv);

// Decrypts whole 16-byte blocks in place, in order; the chaining block carries
// over to the next call. A trailing partial block is left untouched.
void AES256_CBC_decrypt_buffer(aes256_context* context, uint8_t* buffer, uint32_t length);

// Length of the data before a valid PKCS#7 fill, or 0 when the fill is not valid.
uint32_t pkcs7_padding_data_length(const uint8_t* buffer, uint32_t length, uint32_t block_size);

// Decrypts input into output and strips the fill. Returns 0 and sets
// plain_length (at least 1) on success; on any failure prints one line to
// standard output, leaves plain_length alone and returns -1. An input longer
// than output_capacity fails without touching the output.
int32_t aes256_cbc_decrypt_pkcs7(uint8_t* output, uint32_t output_capacity, uint32_t& plain_length,
                                 const uint8_t* input, uint32_t input_length, const uint8_t* key,
                                 const uint8_t* iv);

// The same with the configuration-value key and iv of ConfigCipherSettings;
// fails like a wrong key when none is configured.
int32_t aes256_cbc_decrypt_pkcs7(uint8_t* output, uint32_t output_capacity, uint32_t& plain_length,
                                 const uint8_t* input, uint32_t input_length);

}  // namespace Zephorama::GAMESERVER
