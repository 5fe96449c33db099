#pragma once
// What this process changes on the host only for the time it runs (the X
// server's key repeat, switched off while a game runs, and the lock keys a
// player may toggle) is put back at every end of the process. Each part
// that makes such a change says how; the ends call them all: an exit, clean
// or not, with a line for the log, and a crash, from a signal handler,
// where only async-signal-safe work may be done.
#include <cstddef>
#include <string>
#include <vector>

namespace Zephorama::platform {

struct HostRestoreNote {
  std::string text;  // what was put back, for the log; empty when there was nothing
  bool failed = false;
};

using RestoreHostForExit = HostRestoreNote (*)();
using RestoreHostForCrash = void (*)();  // async-signal-safe

constexpr std::size_t kMaxHostRestorers = 4;

// Adds a restorer of the process; false when the table is full. The ends
// call the restorers in the order they were added.
bool AddHostRestore(RestoreHostForExit at_exit, RestoreHostForCrash at_crash);

// The notes that have a text.
std::vector<HostRestoreNote> RestoreHostAtExit();
void RestoreHostAtCrash();

}  // namespace Zephorama::platform
