#pragma once
// Process-wide set-up of the HTTP layer that the object-storage put runs on.

namespace Zephorama::GAMESERVER {

// Starts the HTTP layer for the whole process (once, before any other thread
// uses it). True on success.
bool AosGlobalInit();

// Releases the HTTP layer; called once just before the process ends.
void AosGlobalDeinit();

}  // namespace Zephorama::GAMESERVER
