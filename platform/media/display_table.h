#pragma once
// Display devices kept in memory: the backend where no display is
// configured, and a fixture for tests. Changes only update the table.
#include <map>
#include <mutex>

#include "platform/media/display_modes.h"

namespace Zephorama::platform {

class DisplayTable : public DisplayModes {
 public:
  // One attached primary device at 1920 x 1080 with the common sizes.
  static std::unique_ptr<DisplayTable> WithDefaultDevice();

  // `current` empty: the device's current mode cannot be read.
  void AddDevice(const DisplayDevice& device, std::vector<DisplaySize> offered, std::optional<DisplaySize> current);
  // Makes every later change of the device fail.
  void FailChanges(const std::string& device);
  int ChangeCount() const;

  std::vector<DisplayDevice> Devices() override;
  std::optional<DisplaySize> CurrentSize(const std::string& device) override;
  std::string CurrentSizeFailure(const std::string& device) override;
  std::vector<DisplaySize> OfferedSizes(const std::string& device) override;
  DisplayChangeResult ChangeSize(const std::string& device, DisplaySize size) override;
  std::string BackendName() const override { return "table"; }

 private:
  struct Entry {
    DisplayDevice device;
    std::vector<DisplaySize> offered;
    std::optional<DisplaySize> current;
    bool fail_changes = false;
  };
  Entry* Find(const std::string& name);

  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // guarded by lock_
  int change_count_ = 0;        // guarded by lock_
};

}  // namespace Zephorama::platform
