#pragma once
// The host's sound devices as the audio code needs them: render endpoints
// (where programs play) and capture endpoints (where programs record), each
// with its id and friendly name; the default endpoint of each direction; a
// loopback capture of what a render endpoint plays; and a playback stream
// into a render endpoint. Backends: PulseAudio (a sink is a render endpoint,
// a source that is not a sink's monitor a capture endpoint, the loopback is
// the sink's monitor) and a simulated system for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zephorama::platform {

enum class AudioFlow { kRender, kCapture };

// Interleaved little-endian PCM samples.
enum class AudioSampleType { kU8, kS16, kS24, kS32, kFloat32 };

struct AudioStreamFormat {
  AudioSampleType sample = AudioSampleType::kS16;
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;

  std::uint32_t BytesPerSample() const;
  std::uint32_t BlockAlign() const { return BytesPerSample() * channels; }
  bool operator==(const AudioStreamFormat& other) const {
    return sample == other.sample && channels == other.channels && rate == other.rate;
  }
};

// Channel order of more than two channels: FL FR FC LFE BL BR SL SR.
struct AudioEndpoint {
  std::string id;
  std::string friendly_name;
};

enum class AudioCallResult { kOk, kNotFound, kFailed };
enum class AudioWriteResult { kWritten, kStalled, kFailed };
enum class AudioReadResult { kPacket, kNoData, kFailed };

// What a loopback capture hands over for one packet. `silent` packets carry
// no meaningful bytes (a gap in the stream): they stand for `frames` frames
// of silence.
struct AudioPacketView {
  const std::uint8_t* data = nullptr;
  std::size_t frames = 0;
  bool silent = false;
};

class AudioCaptureStream {
 public:
  virtual ~AudioCaptureStream() = default;
  // The endpoint's mix format: the format of every packet.
  virtual AudioStreamFormat Format() const = 0;
  // Waits at most `timeout` for the next packet; the view stays valid until
  // the next call.
  virtual AudioReadResult Read(std::chrono::milliseconds timeout, AudioPacketView& packet) = 0;
};

class AudioPlaybackStream {
 public:
  virtual ~AudioPlaybackStream() = default;
  // Hands `size` bytes (whole frames) to the device, waiting at most
  // `timeout` for room; kStalled when the device took no more in time.
  virtual AudioWriteResult Write(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) = 0;
};

class AudioEndpointSystem {
 public:
  virtual ~AudioEndpointSystem() = default;
  // Active endpoints in the system's order; nothing when the system cannot
  // be asked.
  virtual std::optional<std::vector<AudioEndpoint>> ListEndpoints(AudioFlow flow) = 0;
  virtual AudioCallResult SetDefaultEndpoint(AudioFlow flow, const std::string& id) = 0;
  virtual std::optional<std::string> DefaultEndpoint(AudioFlow flow) = 0;
  virtual std::unique_ptr<AudioCaptureStream> OpenLoopbackCapture(const std::string& render_id) = 0;
  virtual std::unique_ptr<AudioPlaybackStream> OpenPlayback(const std::string& render_id,
                                                            const AudioStreamFormat& format) = 0;
};

}  // namespace Zephorama::platform
