#pragma once
// The base of the audio recorders: keeps the recorder settings and runs the
// capture routine of the concrete recorder on a thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Zephorama::GAMESERVER {

// (type, bytes, byte count): one chunk of 16-bit stereo 48 kHz PCM.
using AudioOutputCallback = std::function<void(std::int32_t type, const std::uint8_t* data, std::int32_t size)>;

struct RecorderSettings {
  std::int32_t type = 0;
  std::int32_t device_index = 0;  // not read by the loopback recorder
  std::string device_name;
  std::int32_t buffer_size = 0;  // bytes per chunk handed to the callback
  std::int32_t sample_rate = 0;
  AudioOutputCallback callback;
};

class AudioRecorder {
 public:
  AudioRecorder() = default;
  virtual ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // False when a capture thread already exists.
  virtual bool Start(const RecorderSettings& settings);
  virtual bool Stop();

 protected:
  // The capture routine, on the recorder's thread.
  virtual void Record() {}
  // Joins the capture thread; concrete recorders call it from their Stop.
  void JoinCaptureThread();

  RecorderSettings settings_;
  std::atomic<bool> stop_{false};

 private:
  std::mutex thread_lock_;
  std::thread thread_;  // guarded by thread_lock_
  // The capture thread stays parked after its routine until stopped: the
  // agent may end its process after a stop order with the recorder still
  // held, and a thread that had ended by itself would be left unjoined.
  std::mutex park_lock_;
  std::condition_variable parked_;  // waited on with park_lock_ until stop_
};

}  // namespace Zephorama::GAMESERVER
