#pragma once
// The backend of a machine without an X display or uinput: it injects
// nothing and writes one journal line per action, for tests to read.
#include <string>

#include "libs/input_driver/InputBackend.h"

namespace dd32 {

class RecordingBackend : public InputBackend {
 public:
  const char* Name() const override { return "recording"; }
  void Button(int code) override;
  void Wheel(int direction) override;
  void Key(int key_code, bool press) override;
  void MoveTo(int x, int y) override;
  void MoveBy(int dx, int dy) override;

  const std::string& Journal() const { return journal_; }
  void Clear() { journal_.clear(); }

 private:
  void Add(const std::string& line) { journal_ += line + "\n"; }

  std::string journal_;
};

}  // namespace dd32
