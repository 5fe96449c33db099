#pragma once
// One injected touch contact: its record for the touch sink, its last
// position (kept 3 pixels off the screen's edges) and its flag changes
// around each injection.
#include <cstdint>

#include "platform/input/touch_sink.h"

namespace Zephorama::GAMESERVER {

class TouchContact {
 public:
  static constexpr std::int32_t kEdgeMargin = 3;
  static constexpr std::int32_t kHalfContactSize = 2;

  TouchContact(std::int32_t index, std::int32_t screen_width, std::int32_t screen_height);

  void SetPosition(std::int32_t x, std::int32_t y);
  void Down(std::int32_t x, std::int32_t y);
  void Move(std::int32_t x, std::int32_t y);
  void Up();
  void AfterInject();

  const platform::TouchRecord& Record() const { return record_; }
  bool Active() const { return active_; }
  bool InContact() const { return in_contact_; }

 private:
  platform::TouchRecord record_;
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  bool active_ = false;
  bool in_contact_ = false;
  std::int32_t screen_width_;
  std::int32_t screen_height_;
};

}  // namespace Zephorama::GAMESERVER
