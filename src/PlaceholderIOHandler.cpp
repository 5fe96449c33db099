/*
 * Answers IO requests as if no game were there: input is refused, a channel request gets a
 * negative result and the other orders have no effect. Nothing is stored, so no call changes the
 * answer of a later one.
 */
#include "src/PlaceholderIOHandler.h"

namespace Zephorama::GAMESERVER {

namespace {

// Returned for each channel request, whatever its contents or reply address.
constexpr std::int32_t kNoGame = -1;

}  // namespace

bool PlaceholderIOHandler::DispatchDeviceInput(const Q9::PROTOCOLS::DeviceOpInput&, std::int32_t, std::int32_t,
                                               std::int32_t, std::int32_t, bool) {
  return false;
}
// No input is ever passed on, so nothing can be held down that a reset would have to let go of.
void PlaceholderIOHandler::ResetInput(const Q9::PROTOCOLS::DeviceStatusSync&) {}
void PlaceholderIOHandler::ResetAllInput() {}
void PlaceholderIOHandler::RequireIMEList(const std::string&) {}
void PlaceholderIOHandler::IMESelect(const Q9::PROTOCOLS::IMESelect&) {}
void PlaceholderIOHandler::SyncGameCursor() {}
// No pause state is kept, so a resume without a pause before it does no harm.
void PlaceholderIOHandler::PauseOutput() {}
void PlaceholderIOHandler::ResumeOutput() {}
void PlaceholderIOHandler::RequireIFrame(std::uint32_t) {}
std::int32_t PlaceholderIOHandler::SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel&, std::uint32_t,
                                                         const std::string&) {
  return kNoGame;
}
void PlaceholderIOHandler::Uninitialize() {}
// No game audio is captured without the game proxy.
bool PlaceholderIOHandler::IsInitialized() const { return false; }
// Fails for any device or pump configuration, in agreement with IsInitialized, which stays false
// afterwards.
bool PlaceholderIOHandler::Initialize(const IOHandlerAudioDevice&, const std::map<std::int32_t, AudioPumpCfg>&) {
  return false;
}
void PlaceholderIOHandler::SetOutputPaused(bool) {}
// The shared pointer is let go of on return, so this object does not keep a game proxy alive.
void PlaceholderIOHandler::SetGameProxy(std::shared_ptr<IGameProxy>) {}
void PlaceholderIOHandler::StartKeyMonitor(const KeyMonitorCfg&) {}

}  // namespace Zephorama::GAMESERVER
