#pragma once
// One playback of players' raw PCM into a named render endpoint (a line of
// the audio cable): packets wait in a short queue, a playback thread gathers
// them into blocks and writes each full block to the device. Opening it
// also makes the line's matching endpoint the system default, so the game
// records (or plays to) that line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/audio_endpoints.h"

namespace NUX::PROTOCOLS {
class GameAudioData;
}

namespace Zephorama::GAMESERVER {

struct AudioInputFormat {
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  std::uint32_t samples_per_second = 0;
  bool operator==(const AudioInputFormat& other) const {
    return channels == other.channels && bits_per_sample == other.bits_per_sample &&
           samples_per_second == other.samples_per_second;
  }
};

class AudioInput {
 public:
  // Kinds of the default switch: the line's capture or render endpoint.
  static constexpr std::int32_t kKindRender = 0;
  static constexpr std::int32_t kKindCapture = 1;
  // More waiting packets than this are dropped together.
  static constexpr std::size_t kQueueLimit = 5;
  // How long one block may wait for room in a stalled device.
  static constexpr std::chrono::milliseconds kWriteTimeout{200};

  explicit AudioInput(std::shared_ptr<platform::AudioEndpointSystem> system);
  virtual ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  bool IsReady();
  static bool PushAudioData(const std::shared_ptr<AudioInput>& input, const NUX::PROTOCOLS::GameAudioData& audio);
  bool OpenAndStart(const std::string& device_name, std::int32_t kind, std::int32_t block_count,
                    std::int32_t block_bytes);
  bool OpenDevice(const AudioInputFormat& format);
  void CloseDevice();

  void SetId(const std::string& id) { id_ = id; }
  const std::string& Id() const { return id_; }
  std::size_t QueuedPackets();

 private:
  std::optional<std::string> SelectWaveOutDevice(const std::string& name);
  bool SetDefaultCaptureDeviceByName(const std::string& name, std::int32_t kind);
  void PlayAudioFunc();
  bool PlayData(const std::uint8_t* bytes, std::size_t length);
  void CloseDeviceLocked();

  std::shared_ptr<platform::AudioEndpointSystem> system_;
  std::int32_t block_count_ = 0;
  std::int32_t block_bytes_ = 0;

  std::mutex device_lock_;
  std::string device_id_;                                  // guarded by device_lock_
  std::unique_ptr<platform::AudioPlaybackStream> stream_;  // guarded by device_lock_
  AudioInputFormat format_;                                // guarded by device_lock_
  bool device_usable_ = true;                              // guarded by device_lock_
  std::vector<std::uint8_t> block_;                        // guarded by device_lock_
  std::size_t block_size_ = 0;  // guarded by device_lock_; block bytes in whole frames of the format
  std::chrono::steady_clock::time_point last_stall_log_{};  // guarded by device_lock_

  std::atomic<bool> running_{false};
  std::mutex queue_lock_;
  std::condition_variable queue_wake_;  // waited on with queue_lock_
  std::deque<std::string> queue_;       // guarded by queue_lock_
  std::string id_;
  std::thread thread_;  // no lock: started and joined by the owner's calls only
};

}  // namespace Zephorama::GAMESERVER
