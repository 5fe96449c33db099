/*
 * Keeps display devices and their modes in a vector that is searched by name. Methods that touch
 * the entries hold lock_ for their whole body and hand out copies, so a result stays valid after
 * later changes.
 */
#include "platform/media/display_table.h"

#include <algorithm>

namespace Zephorama::platform {

std::unique_ptr<DisplayTable> DisplayTable::WithDefaultDevice() {
  auto table = std::make_unique<DisplayTable>();
  DisplayDevice device;
  device.name = "display0";
  device.description = "Virtual display";
  device.state_flags = kDisplayAttachedToDesktop | kDisplayPrimary;
  table->AddDevice(device, {{1920, 1080}, {1600, 900}, {1280, 720}, {3840, 2160}, {2560, 1440}},
                   DisplaySize{1920, 1080});
  return table;
}

void DisplayTable::AddDevice(const DisplayDevice& device, std::vector<DisplaySize> offered,
                             std::optional<DisplaySize> current) {
  std::lock_guard<std::mutex> guard(lock_);
  // Names are not compared: of two devices with one name, Devices lists both while Find reaches
  // the first.
  entries_.push_back(Entry{device, std::move(offered), current, false});
}

void DisplayTable::FailChanges(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  // An unknown name is ignored, and no method clears the flag again.
  if (Entry* entry = Find(device)) entry->fail_changes = true;
}

int DisplayTable::ChangeCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return change_count_;
}

std::vector<DisplayDevice> DisplayTable::Devices() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<DisplayDevice> devices;
  for (const Entry& entry : entries_) devices.push_back(entry.device);
  return devices;
}

std::optional<DisplaySize> DisplayTable::CurrentSize(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  Entry* entry = Find(device);
  // An unknown device and one without a current mode give the same empty answer;
  // CurrentSizeFailure tells them apart.
  return entry ? entry->current : std::nullopt;
}

std::string DisplayTable::CurrentSizeFailure(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  Entry* entry = Find(device);
  if (entry == nullptr) return "no device " + device;
  return entry->current ? "none" : "device " + device + " reports no current mode";
}

std::vector<DisplaySize> DisplayTable::OfferedSizes(const std::string& device) {
  std::lock_guard<std::mutex> guard(lock_);
  Entry* entry = Find(device);
  return entry ? entry->offered : std::vector<DisplaySize>{};
}

DisplayChangeResult DisplayTable::ChangeSize(const std::string& device, DisplaySize size) {
  std::lock_guard<std::mutex> guard(lock_);
  Entry* entry = Find(device);
  if (entry == nullptr) return DisplayChangeResult::kNoSuchDevice;
  // Tested before the offered sizes, so a device set to fail answers kFailed even for a size it
  // does not offer.
  if (entry->fail_changes) return DisplayChangeResult::kFailed;
  if (std::find(entry->offered.begin(), entry->offered.end(), size) == entry->offered.end()) {
    return DisplayChangeResult::kNoSuchMode;
  }
  entry->current = size;
  // Counts successful changes, including one to the size that is already current.
  ++change_count_;
  return DisplayChangeResult::kChanged;
}

// The caller must hold lock_, which is not recursive. The pointer is good only while the lock is
// held, because AddDevice may move the entries.
DisplayTable::Entry* DisplayTable::Find(const std::string& name) {
  for (Entry& entry : entries_) {
    if (entry.device.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace Zephorama::platform
