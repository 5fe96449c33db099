/*
 * Writes each call as a short word followed by the caller's numbers, neither checked nor
 * translated, so a fixed modifier code such as 500 is journalled as 500.
 */
#include "libs/input_driver/RecordingBackend.h"

#include "libs/input_driver/DD32Driver.h"

namespace dd32 {

void RecordingBackend::Button(int code) { Add("btn " + std::to_string(code)); }

void RecordingBackend::Wheel(int direction) { Add("whl " + std::to_string(direction)); }

// Pressing 30 gives "key 30 1", releasing it "key 30 2".
void RecordingBackend::Key(int key_code, bool press) {
  Add("key " + std::to_string(key_code) + " " + std::to_string(press ? kKeyPress : kKeyRelease));
}

void RecordingBackend::MoveTo(int x, int y) { Add("mov " + std::to_string(x) + " " + std::to_string(y)); }

void RecordingBackend::MoveBy(int dx, int dy) { Add("movR " + std::to_string(dx) + " " + std::to_string(dy)); }

}  // namespace dd32
