/*
 * Writes one starting line to the debugger output and exits.
 */
#include "platform/debug_output.h"

int main() {
  Zephorama::platform::OutputDebugLine("[ZEB]Server starting...");
  return 0;
}
