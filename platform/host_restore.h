#pragma once
// What this process changes on the host only for the time it runs (the X
// server's key repeat, switched off while a game runs) is put back at every
// end of the process. The part that made the change says how; the ends call
// it: an exit, clean or not, with a line for the log, and a crash, from a
// signal handler, where only async-signal-safe work may be done.
#include <string>

namespace Zephorama::platform {

struct HostRestoreNote {
  std::string text;  // what was put back, for the log; empty when there was nothing
  bool failed = false;
};

using RestoreHostForExit = HostRestoreNote (*)();
using RestoreHostForCrash = void (*)();  // async-signal-safe

// The one restorer of the process (a later call replaces it).
void SetHostRestore(RestoreHostForExit at_exit, RestoreHostForCrash at_crash);

// Each does nothing without a restorer.
HostRestoreNote RestoreHostAtExit();
void RestoreHostAtCrash();

}  // namespace Zephorama::platform
