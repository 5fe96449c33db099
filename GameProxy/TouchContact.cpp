/*
 * Keeps one touch record ready for the next injection. Down, Move and Up set its position and
 * flags; AfterInject has to follow each injection, as it turns a reported press into an update and
 * retires a reported lift. Until then a press stays a press, however often the finger moves.
 */
#include "GameProxy/TouchContact.h"

#include <algorithm>

namespace Zephorama::GAMESERVER {

TouchContact::TouchContact(std::int32_t index, std::int32_t screen_width, std::int32_t screen_height)
    : screen_width_(screen_width), screen_height_(screen_height) {
  record_.contact_id = index;
}

void TouchContact::SetPosition(std::int32_t x, std::int32_t y) {
  // With a width of 1920, x = 5000 becomes 1917 and x = -4 becomes 3, so the box of 2 pixels
  // around it stays on the screen.
  x_ = std::min(screen_width_ - kEdgeMargin, std::max(x, kEdgeMargin));
  y_ = std::min(screen_height_ - kEdgeMargin, std::max(y, kEdgeMargin));
  record_.x = x_;
  record_.y = y_;
  record_.left = x_ - kHalfContactSize;
  record_.top = y_ - kHalfContactSize;
  record_.right = x_ + kHalfContactSize;
  record_.bottom = y_ + kHalfContactSize;
}

void TouchContact::Down(std::int32_t x, std::int32_t y) {
  SetPosition(x, y);
  record_.flags = in_contact_ ? platform::kTouchFlagsUpdate : platform::kTouchFlagsDown;
  active_ = true;
}

void TouchContact::Move(std::int32_t x, std::int32_t y) {
  SetPosition(x, y);
  record_.flags = in_contact_ ? platform::kTouchFlagsUpdate : platform::kTouchFlagsDown;
}

void TouchContact::Up() {
  SetPosition(x_, y_);
  // The contact stays active until AfterInject, so that the lift itself can still be reported.
  record_.flags = platform::kTouchFlagsUp;
  in_contact_ = false;
}

void TouchContact::AfterInject() {
  if (record_.flags == platform::kTouchFlagsDown) {
    record_.flags = platform::kTouchFlagsUpdate;
    in_contact_ = true;
  } else if (record_.flags == platform::kTouchFlagsUp) {
    active_ = false;
    in_contact_ = false;
  }
}

}  // namespace Zephorama::GAMESERVER
