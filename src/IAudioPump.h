#pragma once
// The game audio capture as the IO handler drives it: configured once, then
// started; its thread hands each captured chunk of PCM to the callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zephorama::GAMESERVER {

struct AudioPumpConfig {
  using ChunkCallback = std::function<void(std::int32_t codec_type, const std::uint8_t* data, std::int32_t size)>;
  std::int32_t codec_type = 0;
  std::string device_name;
  std::int32_t reserved = 0;
  std::uint32_t frame_size = 0;  // bytes per chunk
  std::uint32_t sample_rate = 0;
  ChunkCallback on_chunk;
};

class IAudioPump {
 public:
  virtual ~IAudioPump() = default;

  virtual bool Initialize(const AudioPumpConfig& config) = 0;
  // Starts the capture thread; it runs until the process ends.
  virtual void Start() = 0;
};

using AudioPumpFactory = std::function<std::shared_ptr<IAudioPump>()>;

}  // namespace Zephorama::GAMESERVER
