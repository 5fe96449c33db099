// The test build's backend choice: always the recording backend.
#include <algorithm>
#include <cstring>

#include "libs/input_driver/BackendChoice.h"
#include "tests/input_driver/dd32_recording/RecordingBackend.h"
#include "tests/input_driver/dd32_recording/RecordingDriver.h"

namespace dd32 {

BackendOpening OpenInjectionBackend() {
  // The journal does not belong to the backend object, so a new object alone would still show the
  // lines of the last opening.
  ClearJournal();
  return BackendOpening{std::make_unique<RecordingBackend>(), ""};
}

}  // namespace dd32

extern "C" __attribute__((visibility("default"))) int DD_journal(char* buffer, int size) {
  const std::string journal = dd32::JournalText();
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the NUL: with size 4 and the journal "btn 1\n", "btn" is copied and 6
    // returned. A null buffer or a size of 0 copies nothing, so a caller can ask for the length
    // first.
    const std::size_t copied = std::min(journal.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, journal.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<int>(journal.size());
}

extern "C" __attribute__((visibility("default"))) void DD_journal_clear() { dd32::ClearJournal(); }
