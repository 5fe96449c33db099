#pragma once
// Owns the game audio capture: started once per game by the IO handler, it
// starts the loopback recorder on a thread of its own (after the configured
// delay); from then on every captured chunk reaches the callback on the
// recorder's packet thread.
#include <cstdint>
#include <memory>
#include <string>

#include "audio/AudioRecorder.h"
#include "audio/WASAPICapture.h"
#include "common/StoppableWorker.h"
#include "platform/media/audio_endpoints.h"

namespace Zephorama::GAMESERVER {

struct AudioPumpSettings {
  std::int32_t type = 0;        // handed back with every chunk
  std::string device_name;      // friendly name of the render endpoint
  std::int32_t delay = 0;       // seconds before the capture starts
  std::int32_t buffer_size = 0; // bytes per chunk (the encoder's frame size)
  std::int32_t sample_rate = 0;
  AudioOutputCallback callback;
};

class AudioPump {
 public:
  // Without a system the process's current one is used.
  explicit AudioPump(std::shared_ptr<platform::AudioEndpointSystem> system = nullptr);
  ~AudioPump();
  AudioPump(const AudioPump&) = delete;
  AudioPump& operator=(const AudioPump&) = delete;

  bool Initialize(const AudioPumpSettings& settings);
  void Start();

  // True once the recorder's packet thread runs (for waits in tests).
  bool Capturing() const { return capture_.Started(); }

 private:
  void Run(const StopToken& token);

  AudioPumpSettings settings_;
  std::string device_name_;
  WASAPICapture capture_;
  StoppableWorker thread_;
};

}  // namespace Zephorama::GAMESERVER
