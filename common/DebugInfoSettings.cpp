/*
 * Copies the switches in and out as one value under the lock, so that Get never returns a
 * half-replaced set.
 */
#include "common/DebugInfoSettings.h"

namespace Zephorama::GAMESERVER {

DebugInfoSettings& DebugInfoSettings::instance() {
  static DebugInfoSettings holder;
  return holder;
}

DebugInfoValues DebugInfoSettings::Get() const {
  std::lock_guard<std::mutex> lock(lock_);
  return values_;
}

void DebugInfoSettings::Set(DebugInfoValues values) {
  std::lock_guard<std::mutex> lock(lock_);
  values_ = values;
}

}  // namespace Zephorama::GAMESERVER
