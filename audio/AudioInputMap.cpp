/*
 * Keeps shared playbacks in one map under the pair of device and format key; Find, Store and Erase
 * take no lock of their own, while Clear and Size do.
 */
#include "audio/AudioInputMap.h"

namespace Zephorama::GAMESERVER {

AudioInputMap& AudioInputMap::Instance() {
  static AudioInputMap map;
  return map;
}

std::string AudioInputMap::FormatKey(const AudioInputFormat& format) {
  return std::to_string(format.channels) + "-" + std::to_string(format.bits_per_sample) + "-" +
         std::to_string(format.samples_per_second);
}

std::shared_ptr<AudioInput> AudioInputMap::Find(const std::string& device, const std::string& key) const {
  const auto found = inputs_.find({device, key});
  return found == inputs_.end() ? nullptr : found->second;
}

void AudioInputMap::Store(const std::string& device, const std::string& key, std::shared_ptr<AudioInput> input) {
  // A playback already stored under the same pair is replaced, and the table lets go of it.
  inputs_[{device, key}] = std::move(input);
}

void AudioInputMap::Erase(const std::string& device, const std::string& key) { inputs_.erase({device, key}); }

// Takes lock_ itself, and the mutex is not recursive, so a caller that still holds Lock() must not
// call this or Size.
void AudioInputMap::Clear() {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AudioInput>> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(inputs_);
  }
  // The playbacks end here, outside the lock.
}

std::size_t AudioInputMap::Size() {
  std::lock_guard<std::mutex> hold(lock_);
  return inputs_.size();
}

}  // namespace Zephorama::GAMESERVER
