/*
 * Turns each backend call into a line of text appended to one string shared by the whole library.
 * JournalText hands out a copy of it and ClearJournal empties it, both under the mutex that Add
 * holds while it appends, so lines from two threads never mix. The backend objects keep no state
 * of their own, so the text outlives them until it is cleared.
 */
#include "tests/input_driver/dd32_recording/RecordingBackend.h"

#include <mutex>

#include "libs/input_driver/DD32Driver.h"

namespace dd32 {
namespace {

struct Journal {
  std::mutex lock;
  std::string text;  // guarded by lock
};

// Never destroyed, as the driver it records for.
Journal& TheJournal() {
  static Journal* journal = new Journal;
  return *journal;
}

void Add(const std::string& line) {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  journal.text += line + "\n";
}

}  // namespace

void RecordingBackend::Button(int code) { Add("btn " + std::to_string(code)); }

void RecordingBackend::Wheel(int direction) { Add("whl " + std::to_string(direction)); }

void RecordingBackend::Key(int key_code, bool press) {
  // The driver's own codes, not the bool: Key(30, false) gives "key 30 2".
  Add("key " + std::to_string(key_code) + " " + std::to_string(press ? kKeyPress : kKeyRelease));
}

void RecordingBackend::MoveTo(int x, int y) { Add("mov " + std::to_string(x) + " " + std::to_string(y)); }

void RecordingBackend::MoveBy(int dx, int dy) { Add("movR " + std::to_string(dx) + " " + std::to_string(dy)); }

std::string JournalText() {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  return journal.text;
}

void ClearJournal() {
  Journal& journal = TheJournal();
  std::lock_guard<std::mutex> guard(journal.lock);
  journal.text.clear();
}

}  // namespace dd32
