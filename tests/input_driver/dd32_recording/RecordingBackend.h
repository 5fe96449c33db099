#pragma once
// The backend of the injection library's test build: it injects nothing and
// writes one journal line per action ("btn 1", "whl 2", "key 30 1",
// "mov 960 540", "movR 5 -3") into the library's one journal.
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
};

// The library's journal; safe from any thread.
std::string JournalText();
void ClearJournal();

}  // namespace dd32
