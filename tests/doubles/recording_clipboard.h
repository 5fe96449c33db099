#pragma once
// A clipboard in memory for tests: what was set, in order, readable by the
// test. Nothing else reads it, so a text counts as taken
// as soon as it is set.
#include <mutex>
#include <vector>

#include "platform/input/clipboard.h"

namespace Zephorama::platform {

class RecordingClipboard : public Clipboard {
 public:
  explicit RecordingClipboard(std::optional<std::string> initial = std::nullopt);

  std::optional<std::string> ReadText() override;
  ClipboardResult SetText(const std::string& text) override;
  bool WaitTaken(std::chrono::milliseconds limit) override;
  void Clear() override;
  std::string BackendName() const override { return "recording"; }

  // Every text set, in order.
  std::vector<std::string> History() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> content_;  // guarded by lock_
  std::vector<std::string> history_;    // guarded by lock_
};

}  // namespace Zephorama::platform
