#pragma once
// MD5 (RFC 1321) of byte streams and whole files. Digests are compared as
// text elsewhere (protected files against their recorded digest), so the text
// form is fixed: 32 lower-case hexadecimal characters.
#include <cstdint>

namespace Zephorama::GAMESERVER {

class MD5 {
 public:
  MD5();

  void Init();
  void Update(const uint8_t* bytes, uint32_t length);
  // Writes the digest and its hex text, then wipes the running state; Init
  // must run again before the next message.
  void Final();

  // Digests a whole file. Returns the object's hex text, or an empty text when
  // the file cannot be opened (a folder, FIFO or device counts as such: it
  // would block or never end) or a read fails (a line naming the path goes to
  // standard output). The text stays valid until the object is used again.
  const char* DigestFile(const char* path);

  const uint8_t* GetDigest() const { return digest_; }  // 16 bytes
  const char* GetHexText() const { return hex_text_; }

 private:
  void Transform(const uint8_t block[64]);
  void ClearResult();

  uint32_t state_[4];
  uint32_t count_[2];  // bit count, low word first
  uint8_t buffer_[64];
  uint8_t digest_[16];
  char hex_text_[33];
};

}  // namespace Zephorama::GAMESERVER
