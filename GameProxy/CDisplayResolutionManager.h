#pragma once
// Changes the host's desktop resolution for the game and puts the original
// one back when the game ends. Only width and height change; with several
// attached devices only the primary one is touched, and only on an NVIDIA
// adapter. The saved set is kept until it is restored, so that a change in
// between does not replace the host's original resolution. The core's
// streaming start and the window tracking use it at once: each save,
// change and restore runs whole under one lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/display_modes.h"

namespace Zephorama::GAMESERVER {

class CDisplayResolutionManager {
 public:
  // Where a size stands among the device's modes.
  enum class SizeCheck { kUnsupported = -1, kOffered = 0, kCurrent = 1 };

  // The process-wide manager over the display layer chosen at first use.
  static CDisplayResolutionManager& Instance();

  explicit CDisplayResolutionManager(std::unique_ptr<platform::DisplayModes> display);
  // Without a display there are no devices, and a change is an error line
  // with the reason the display did not open.
  explicit CDisplayResolutionManager(platform::DisplayModesOpening opening);

  void SaveResolution();
  void ModifyResolution(std::uint32_t width, std::uint32_t height);
  void RestoreResolution();

  std::size_t RefreshDevices();
  // Distinct sizes, the current one first; empty when it cannot be read.
  std::vector<platform::DisplaySize> EnumResolutions(const platform::DisplayDevice& device);
  SizeCheck CheckResolution(const platform::DisplayDevice& device, std::uint32_t width, std::uint32_t height);
  platform::DisplayChangeResult ChangeResolution(const platform::DisplayDevice& device, std::uint32_t width,
                                                 std::uint32_t height);
  bool ModifyDeviceResolution(const platform::DisplayDevice& device, std::uint32_t width, std::uint32_t height);

  bool HasSavedResolutions() const;

 private:
  std::size_t RefreshDevicesUnderLock();

  std::unique_ptr<platform::DisplayModes> display_;  // set at construction, may be null; safe from any thread
  const std::string display_failure_;                // why there is no display; empty when there is one
  mutable std::mutex lock_;
  std::vector<platform::DisplayDevice> devices_;         // guarded by lock_
  std::map<std::string, platform::DisplaySize> saved_;  // guarded by lock_; by device description
};

}  // namespace Zephorama::GAMESERVER
