#pragma once
// What the injection library's entry points drive: one backend, chosen when
// the library is initialised. Codes are the library's own (DD32Driver.h).
#include <string>

namespace dd32 {

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual const char* Name() const = 0;
  virtual void Button(int code) = 0;
  virtual void Wheel(int direction) = 0;
  // `key_code` is a DD_key code that the key table knows.
  virtual void Key(int key_code, bool press) = 0;
  virtual void MoveTo(int x, int y) = 0;
  virtual void MoveBy(int dx, int dy) = 0;
};

}  // namespace dd32
