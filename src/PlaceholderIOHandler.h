/*
 * Declares an IO handler that overrides the input, cursor, output, channel and audio calls of its
 * interface and holds no data of its own. Callers learn from the results that nothing was done:
 * false for input and initialization, a negative number for a channel request.
 */
#pragma once
// Stands in for the IO handler until the game proxy exists: input and
// channel requests find no game and are refused.
#include "src/IGSIOHandler.h"

namespace Zephorama::GAMESERVER {

// Without data members there is no state to guard between threads and no order of calls to keep.
class PlaceholderIOHandler : public IGSIOHandler {
 public:
  // False means that the input reached no game; `force` does not change that.
  bool DispatchDeviceInput(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index, std::int32_t mode,
                           std::int32_t width, std::int32_t height, bool force) override;
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status) override;
  void ResetAllInput() override;
  void RequireIMEList(const std::string& server_language) override;
  void IMESelect(const Q9::PROTOCOLS::IMESelect& select) override;
  void SyncGameCursor() override;
  void PauseOutput() override;
  void ResumeOutput() override;
  void RequireIFrame(std::uint32_t channel) override;
  // Gives -1 for each request, and sends no reply to `reply_to`.
  std::int32_t SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request, std::uint32_t reply_to,
                                     const std::string& log_text) override;
  void Uninitialize() override;
  // Stays false even after Initialize, which fails too.
  bool IsInitialized() const override;
  bool Initialize(const IOHandlerAudioDevice& device, const std::map<std::int32_t, AudioPumpCfg>& audios) override;
  void SetOutputPaused(bool paused) override;
  void SetGameProxy(std::shared_ptr<IGameProxy> proxy) override;
  void StartKeyMonitor(const KeyMonitorCfg& config) override;
};

}  // namespace Zephorama::GAMESERVER
