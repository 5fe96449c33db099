#include "ClientBusinessHandler/DebugInfoSettings.h"

#include <mutex>

namespace Zephorama::GAMESERVER {

namespace {

// One lock for the holder; kept outside the record so that the record stays
// a plain copyable value.
std::mutex& HolderMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

DebugInfoSettings& DebugInfoSettings::instance() {
  static DebugInfoSettings holder;
  return holder;
}

DebugInfoSettings DebugInfoSettings::Get() const {
  std::lock_guard<std::mutex> lock(HolderMutex());
  return *this;
}

void DebugInfoSettings::Set(DebugInfoSettings values) {
  std::lock_guard<std::mutex> lock(HolderMutex());
  *this = values;
}

}  // namespace Zephorama::GAMESERVER
