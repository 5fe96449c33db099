#pragma once
// Loopback capture of a render endpoint (the device the game plays to),
// chosen by its friendly name without regard to case: the endpoint's mix is
// converted to 16-bit stereo 48 kHz and handed to the recorder's callback in
// chunks of the configured buffer size, on the packet thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/AudioFormatConverter.h"
#include "audio/AudioRecorder.h"
#include "common/StoppableWorker.h"
#include "platform/media/audio_endpoints.h"

namespace Zephorama::GAMESERVER {

class WASAPICapture : public AudioRecorder {
 public:
  // The chunk size when the settings give none, or one above the consumer's
  // buffer: 10 ms of the output format.
  static constexpr std::int32_t kDefaultChunk = 1920;
  static constexpr std::int32_t kMaxChunk = 8192;

  explicit WASAPICapture(std::shared_ptr<platform::AudioEndpointSystem> system);
  ~WASAPICapture() override;

  bool Stop() override;

  // 0 on success, -1 on failure (logged).
  int InitCapture();
  int StartAudioClient();
  int StopAudioClient();
  int ReadPackets();

  bool Started() const;

 protected:
  void Record() override;

 private:
  void OnPacket(const platform::AudioPacketView& packet);
  std::int32_t ChunkSize() const;

  std::shared_ptr<platform::AudioEndpointSystem> system_;
  mutable std::mutex init_lock_;
  bool initialized_ = false;  // guarded by init_lock_
  bool started_ = false;      // guarded by init_lock_
  // Both made under init_lock_ before the packet thread starts: that thread
  // reads the stream without the lock, and converts under callback_lock_.
  std::unique_ptr<platform::AudioCaptureStream> stream_;
  std::optional<AudioFormatConverter> converter_;
  std::mutex callback_lock_;
  bool callback_set_ = false;          // guarded by callback_lock_
  std::vector<std::uint8_t> pending_;  // guarded by callback_lock_; converted bytes not yet handed over
  StoppableWorker packet_thread_;
};

}  // namespace Zephorama::GAMESERVER
