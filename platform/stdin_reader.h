#pragma once
// Standard input as the console's input: raw bytes as they arrive.
#include <cstddef>

namespace Zephorama::platform {

enum class InputWait { kReady, kTimeout, kError };

// True when descriptor 0 is open.
bool StandardInputAvailable();

// True when standard input is a terminal (which echoes typed keys itself).
bool StandardInputIsTerminal();

// True when standard input is the controlling terminal and another process
// group owns its foreground: this process is a background job there.
bool StandardInputInBackground();

// Drops input typed into a terminal but not read yet; nothing for pipes and
// files, whose content is data rather than stale keys, nor for a terminal of
// which this process is a background job (the keys are the foreground's).
void DiscardPendingTerminalInput();

// Waits at most `timeout_ms` for input (or its end) to be readable. A
// background job of the terminal sees a time-out without looking, so that
// it is never stopped for reading (SIGTTIN).
InputWait WaitForStandardInput(int timeout_ms);

constexpr long kInputNotReady = -2;

// Reads what is there, at most `capacity` bytes: the count, 0 at the end of
// input, kInputNotReady when a non-blocking input has nothing after all, -1
// on an error.
long ReadStandardInput(char* buffer, std::size_t capacity);

}  // namespace Zephorama::platform
