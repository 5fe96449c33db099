/*
 * Answers cursor queries from values the test sets beforehand. Setters and readers share one mutex
 * and pass copies, so a test may change the cursor while another thread polls it.
 */
#include "tests/doubles/scripted_cursor_source.h"

namespace Zephorama::platform {

void ScriptedCursorSource::SetState(const CursorState& state) {
  std::lock_guard<std::mutex> hold(lock_);
  state_ = state;
}

void ScriptedCursorSource::SetQueryFails(bool fails) {
  std::lock_guard<std::mutex> hold(lock_);
  query_fails_ = fails;
}

void ScriptedCursorSource::SetShape(std::uint64_t handle, const CursorShape& shape) {
  std::lock_guard<std::mutex> hold(lock_);
  shapes_[handle] = shape;
}

void ScriptedCursorSource::SetScreen(const ScreenSize& size) {
  std::lock_guard<std::mutex> hold(lock_);
  screen_ = size;
}

int ScriptedCursorSource::ShapeReads() {
  std::lock_guard<std::mutex> hold(lock_);
  return shape_reads_;
}

std::optional<CursorState> ScriptedCursorSource::Query() {
  std::lock_guard<std::mutex> hold(lock_);
  // The stored state is kept while queries fail and is returned again once failing is switched
  // off.
  if (query_fails_) return std::nullopt;
  return state_;
}

std::optional<CursorShape> ScriptedCursorSource::Shape(std::uint64_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  // Counted before the lookup, so reads of an unknown handle count too.
  ++shape_reads_;
  const auto found = shapes_.find(handle);
  if (found == shapes_.end()) return std::nullopt;
  return found->second;
}

ScreenSize ScriptedCursorSource::Screen() {
  std::lock_guard<std::mutex> hold(lock_);
  return screen_;
}

}  // namespace Zephorama::platform
