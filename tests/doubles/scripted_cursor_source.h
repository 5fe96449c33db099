#pragma once
// A cursor source whose state and shapes the caller sets, for tests.
#include <map>
#include <mutex>

#include "platform/media/cursor_source.h"

namespace Zephorama::platform {

class ScriptedCursorSource : public CursorSource {
 public:
  void SetState(const CursorState& state);
  void SetQueryFails(bool fails);
  void SetShape(std::uint64_t handle, const CursorShape& shape);
  void SetScreen(const ScreenSize& size);
  // How often a shape was read.
  int ShapeReads();

  std::optional<CursorState> Query() override;
  std::optional<CursorShape> Shape(std::uint64_t handle) override;
  ScreenSize Screen() override;

 private:
  std::mutex lock_;
  CursorState state_;                            // guarded by lock_
  bool query_fails_ = false;                     // guarded by lock_
  std::map<std::uint64_t, CursorShape> shapes_;  // guarded by lock_
  ScreenSize screen_{1920, 1080};                // guarded by lock_
  int shape_reads_ = 0;                          // guarded by lock_
};

}  // namespace Zephorama::platform
