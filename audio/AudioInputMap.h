#pragma once
// The process-wide table of players' audio playbacks, one per device line
// and audio format. Callers hold Lock() across a look-up and its update.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/AudioInput.h"

namespace Zephorama::GAMESERVER {

class AudioInputMap {
 public:
  static AudioInputMap& Instance();

  // "channels-bits-rate", the id of a playback.
  static std::string FormatKey(const AudioInputFormat& format);

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(lock_); }
  // The following need Lock() held.
  std::shared_ptr<AudioInput> Find(const std::string& device, const std::string& key) const;
  void Store(const std::string& device, const std::string& key, std::shared_ptr<AudioInput> input);
  void Erase(const std::string& device, const std::string& key);

  // Drops every playback (each ends when its last holder lets go).
  void Clear();
  std::size_t Size();

 private:
  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AudioInput>> inputs_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
