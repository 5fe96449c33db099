/*
 * Keeps one process-wide version text behind a mutex; both are function-local statics made on
 * first use, so even a caller running during static initialisation finds them constructed.
 */
#include "ClientBusinessHandler/RtcEngineVersion.h"

#include <mutex>

namespace Zephorama::GAMESERVER {
namespace {

std::mutex& VersionLock() {
  static std::mutex lock;
  return lock;
}

std::string& VersionText() {
  static std::string text;  // guarded by VersionLock()
  return text;
}

}  // namespace

std::string RtcEngineVersion() {
  std::lock_guard<std::mutex> guard(VersionLock());
  return VersionText();
}

void SetRtcEngineVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(VersionLock());
  VersionText() = version;
}

}  // namespace Zephorama::GAMESERVER
