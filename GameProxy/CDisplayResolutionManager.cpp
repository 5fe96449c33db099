/*
 * Switches the desktop size of attached display devices and puts remembered sizes back. A save
 * refills the device list and stores the current size under the device's description; a change
 * picks one device and passes it through the size check and then the mode switch; a restore writes
 * the stored sizes back and empties the store. The public save, change, restore and refresh calls
 * take the lock, while the helpers they use take none, because the mutex is not recursive. A
 * restore walks the device list as the last refresh left it.
 */
#include "GameProxy/CDisplayResolutionManager.h"

#include <algorithm>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

using platform::DisplayChangeResult;
using platform::DisplayDevice;
using platform::DisplaySize;

// Compared with == in ModifyResolution, so a device carrying a further state flag does not count
// as the primary one.
constexpr std::uint32_t kPrimaryOnDesktop = platform::kDisplayAttachedToDesktop | platform::kDisplayPrimary;

// Puts the values into the "{}" places from left to right: "{}*{}" with 1280 and 720 gives
// "1280*720". Surplus values are dropped, and places without a value keep their braces.
std::string Fill(std::string format, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    const std::size_t braces = format.find("{}");
    if (braces == std::string::npos) break;
    format.replace(braces, 2, value);
  }
  return format;
}

}  // namespace

// The display is opened once, by the first caller; concurrent first calls wait for that one
// construction.
CDisplayResolutionManager& CDisplayResolutionManager::Instance() {
  static CDisplayResolutionManager manager(platform::OpenDisplayModes());
  return manager;
}

// Leaves display_failure_ empty, so with a null display ModifyResolution gives "DISPLAY is not
// set" as its reason.
CDisplayResolutionManager::CDisplayResolutionManager(std::unique_ptr<platform::DisplayModes> display)
    : display_(std::move(display)) {}

CDisplayResolutionManager::CDisplayResolutionManager(platform::DisplayModesOpening opening)
    : display_(std::move(opening.modes)), display_failure_(std::move(opening.failure)) {
  if (!display_failure_.empty()) ZEB_LOG(loglevel::kError) << "display resolution: " << display_failure_;
}

std::size_t CDisplayResolutionManager::RefreshDevices() {
  std::lock_guard<std::mutex> guard(lock_);
  return RefreshDevicesUnderLock();
}

bool CDisplayResolutionManager::HasSavedResolutions() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !saved_.empty();
}

// Expects lock_ to be held. The old list goes first, so without a display the outcome is an empty
// list and 0, not stale devices.
std::size_t CDisplayResolutionManager::RefreshDevicesUnderLock() {
  devices_.clear();
  if (!display_) return 0;
  for (const DisplayDevice& device : display_->Devices()) {
    if (device.state_flags & platform::kDisplayAttachedToDesktop) devices_.push_back(device);
  }
  return devices_.size();
}

// The current size must stay at the front: CheckResolution and SaveResolution read it from there.
// With 1920*1080 current and 1280*720, 1920*1080, 1280*720 offered, the result is 1920*1080,
// 1280*720.
std::vector<DisplaySize> CDisplayResolutionManager::EnumResolutions(const DisplayDevice& device) {
  std::vector<DisplaySize> sizes;
  if (!display_) return sizes;
  const std::optional<DisplaySize> current = display_->CurrentSize(device.name);
  if (!current) return sizes;
  sizes.push_back(*current);
  for (const DisplaySize& size : display_->OfferedSizes(device.name)) {
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
  }
  return sizes;
}

CDisplayResolutionManager::SizeCheck CDisplayResolutionManager::CheckResolution(const DisplayDevice& device,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height) {
  // An unreadable current size gives an empty list, so whatever size is asked for then counts as
  // unsupported.
  const std::vector<DisplaySize> sizes = EnumResolutions(device);
  const auto found = std::find(sizes.begin(), sizes.end(), DisplaySize{width, height});
  if (found == sizes.end()) return SizeCheck::kUnsupported;
  return found == sizes.begin() ? SizeCheck::kCurrent : SizeCheck::kOffered;
}

// Does not ask whether the size is offered: ModifyDeviceResolution checks that first, while
// RestoreResolution comes here directly. Reading the current size serves as a probe, and a device
// that cannot give it is left unchanged.
DisplayChangeResult CDisplayResolutionManager::ChangeResolution(const DisplayDevice& device, std::uint32_t width,
                                                                std::uint32_t height) {
  if (!display_) return DisplayChangeResult::kNoSuchDevice;
  if (!display_->CurrentSize(device.name)) {
    ZEB_LOG(loglevel::kError) << "get resolution:[" << device.description << "] setting info error，code:"
                              << display_->CurrentSizeFailure(device.name);
    return DisplayChangeResult::kFailed;
  }
  return display_->ChangeSize(device.name, DisplaySize{width, height});
}

bool CDisplayResolutionManager::ModifyDeviceResolution(const DisplayDevice& device, std::uint32_t width,
                                                       std::uint32_t height) {
  // True means the device has the wanted size, so a size that is already current succeeds without
  // a mode switch. An offered, different size goes on to ChangeResolution.
  switch (CheckResolution(device, width, height)) {
    case SizeCheck::kUnsupported:
      ZEB_LOG(loglevel::kInfo) << "display[" << device.description << "]do not support:" << width << "*" << height;
      return false;
    case SizeCheck::kCurrent:
      ZEB_LOG(loglevel::kInfo) << "display:[" << device.description << "] resolution = target resolution";
      return true;
    case SizeCheck::kOffered:
      break;
  }
  if (ChangeResolution(device, width, height) != DisplayChangeResult::kChanged) {
    ZEB_LOG(loglevel::kError) << "modify display resolution error:[" << device.description << "]," << width << "*"
                              << height;
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "modify display resolution successful:[" << device.description << "]," << width
                           << "*" << height;
  return true;
}

// One attached device is changed whatever its maker; of several, only the
// primary one, and only on an NVIDIA adapter.
void CDisplayResolutionManager::ModifyResolution(std::uint32_t width, std::uint32_t height) {
  ZEB_LOG(loglevel::kInfo) << "modify display resolution:" << width << "*" << height;
  // Read before the lock is taken: display_ and display_failure_ are not reassigned after
  // construction.
  if (!display_) {
    ZEB_LOG(loglevel::kError) << "modify display resolution error: no display ("
                              << (display_failure_.empty() ? "DISPLAY is not set" : display_failure_) << ")";
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // A list filled by an earlier save or refresh is used again, so a device attached since then is
  // not seen here.
  if (devices_.empty()) RefreshDevicesUnderLock();
  if (devices_.size() == 1) {
    if (!ModifyDeviceResolution(devices_.front(), width, height)) {
      ZEB_LOG(loglevel::kError) << Fill(
          "main display:[{}] set resolution error,(the system only has one resolution)", {devices_.front().description});
    }
    return;
  }
  // Reached with no device as well as with several; with none the search finds nothing and no mode
  // is set. The iterator stays valid because lock_ is held and ModifyDeviceResolution does not
  // touch devices_.
  const auto primary = std::find_if(devices_.begin(), devices_.end(),
                                    [](const DisplayDevice& device) { return device.state_flags == kPrimaryOnDesktop; });
  if (primary == devices_.end()) return;
  if (primary->description.find("NVIDIA") == std::string::npos) {
    ZEB_LOG(loglevel::kWarning) << "current disaplay is not Nvidia card，disable change resolution:"
                                << primary->description;
    return;
  }
  if (ModifyDeviceResolution(*primary, width, height)) {
    ZEB_LOG(loglevel::kInfo) << "main display:[" << primary->description << "]modify display resolution successful";
  } else {
    ZEB_LOG(loglevel::kError) << Fill("main display:[{}]， set resolution{}*{} error",
                                      {primary->description, std::to_string(width), std::to_string(height)});
  }
}

// A set saved earlier and not yet restored holds the host's own resolution:
// it is kept, so that the restore brings that one back.
void CDisplayResolutionManager::SaveResolution() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!saved_.empty()) {
    ZEB_LOG(loglevel::kInfo) << "display resolution already saved, kept until restored";
    return;
  }
  RefreshDevicesUnderLock();
  for (const DisplayDevice& device : devices_) {
    const std::vector<DisplaySize> sizes = EnumResolutions(device);
    // A device whose size cannot be read gets no entry, so the restore skips it. If no device can
    // be read, saved_ stays empty and the next save tries again.
    if (sizes.empty()) {
      ZEB_LOG(loglevel::kInfo) << "get display resolution:[" << device.description << "]";
      continue;
    }
    ZEB_LOG(loglevel::kInfo) << "current display resolution [" << sizes.front().width << "*" << sizes.front().height
                             << "]";
    saved_[device.description] = sizes.front();
  }
}

void CDisplayResolutionManager::RestoreResolution() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const DisplayDevice& device : devices_) {
    const auto saved = saved_.find(device.description);
    if (saved == saved_.end()) {
      ZEB_LOG(loglevel::kInfo) << device.description << " , not save resolution";
      continue;
    }
    const DisplaySize size = saved->second;
    if (ChangeResolution(device, size.width, size.height) == DisplayChangeResult::kChanged) {
      ZEB_LOG(loglevel::kInfo) << "restore:[" << device.description << "],resolution:" << size.width << "*"
                               << size.height;
    } else {
      ZEB_LOG(loglevel::kError) << "restore:[" << device.description << "], resolution:" << size.width << "*"
                                << size.height;
    }
  }
  // Emptied even when a device refused its size: the restore is not repeated, and the next
  // SaveResolution records the sizes it finds then.
  saved_.clear();
}

}  // namespace Zephorama::GAMESERVER
