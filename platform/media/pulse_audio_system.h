#pragma once
// The sound devices of a PulseAudio server: sinks are render endpoints
// (friendly name = the sink's description), sources that monitor no sink
// are capture endpoints, defaults are set through the server, a loopback
// capture records a sink's monitor source in the sink's own sample format,
// and playback streams go into a sink. Every wait on the server is bounded.
#include <chrono>
#include <memory>
#include <string>

#include "platform/media/audio_endpoints.h"

namespace Zephorama::platform {

class PulseAudioSystem : public AudioEndpointSystem {
 public:
  // Connects to `server` ("unix:/path/native"; empty: the user's default
  // server) without starting one; nothing when no server answers in time,
  // and then `failure`, when given, says why.
  static std::shared_ptr<PulseAudioSystem> Connect(const std::string& server,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(2),
                                                   std::string* failure = nullptr);
  ~PulseAudioSystem() override;

  std::optional<std::vector<AudioEndpoint>> ListEndpoints(AudioFlow flow) override;
  AudioCallResult SetDefaultEndpoint(AudioFlow flow, const std::string& id) override;
  std::optional<std::string> DefaultEndpoint(AudioFlow flow) override;
  std::unique_ptr<AudioCaptureStream> OpenLoopbackCapture(const std::string& render_id) override;
  std::unique_ptr<AudioPlaybackStream> OpenPlayback(const std::string& render_id,
                                                    const AudioStreamFormat& format) override;

  struct Connection;

 private:
  explicit PulseAudioSystem(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

}  // namespace Zephorama::platform
