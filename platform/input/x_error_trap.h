#pragma once
// Xlib ends the process on a protocol error unless a handler is set; a
// window we write to may vanish at any time. The errors of the connections
// registered here are recorded instead; those of other connections go to the
// handler that was set before ours.
struct _XDisplay;

namespace Zephorama::platform {

void TrapErrorsOf(_XDisplay* display);
void ForgetErrorsOf(_XDisplay* display);
// The last error code recorded for the connection since the last call (0: none).
int TakeTrappedError(_XDisplay* display);

}  // namespace Zephorama::platform
