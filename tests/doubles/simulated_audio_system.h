#pragma once
// An endpoint system in memory, for tests: endpoints are declared by the caller, loopback captures deliver
// the packets fed to their render endpoint, playback streams record what
// they were given, and a render endpoint can be stalled (it then takes
// nothing, so writers run into their time limit).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/media/audio_endpoints.h"

namespace Zephorama::platform {

class SimulatedAudioSystem : public AudioEndpointSystem,
                             public std::enable_shared_from_this<SimulatedAudioSystem> {
 public:
  struct FedPacket {
    std::vector<std::uint8_t> bytes;
    std::size_t frames = 0;
    bool silent = false;
  };

  // The two lines of the audio cable, render and capture, as a host would
  // offer them.
  static std::shared_ptr<SimulatedAudioSystem> WithCableLines();

  void AddEndpoint(AudioFlow flow, const std::string& id, const std::string& friendly_name,
                   const AudioStreamFormat& mix_format = {});
  void SetUnavailable(bool unavailable);
  // Queues one packet for the loopback captures of `render_id` (frames are
  // counted from the endpoint's mix format).
  void Feed(const std::string& render_id, std::vector<std::uint8_t> bytes, bool silent = false);
  void SetStalled(const std::string& render_id, bool stalled);
  // Everything played into `render_id`, in order, over all its streams.
  std::vector<std::uint8_t> Played(const std::string& render_id);
  std::size_t OpenPlaybackCount(const std::string& render_id);

  std::optional<std::vector<AudioEndpoint>> ListEndpoints(AudioFlow flow) override;
  AudioCallResult SetDefaultEndpoint(AudioFlow flow, const std::string& id) override;
  std::optional<std::string> DefaultEndpoint(AudioFlow flow) override;
  std::unique_ptr<AudioCaptureStream> OpenLoopbackCapture(const std::string& render_id) override;
  std::unique_ptr<AudioPlaybackStream> OpenPlayback(const std::string& render_id,
                                                    const AudioStreamFormat& format) override;

 private:
  class Capture;
  class Playback;
  struct Render {
    AudioStreamFormat mix_format;
    std::deque<FedPacket> fed;
    std::vector<std::uint8_t> played;
    bool stalled = false;
    std::size_t open_playbacks = 0;
  };

  std::mutex lock_;
  std::condition_variable changed_;  // waited on with lock_
  bool unavailable_ = false;                 // guarded by lock_
  std::vector<AudioEndpoint> render_list_;   // guarded by lock_
  std::vector<AudioEndpoint> capture_list_;  // guarded by lock_
  std::map<std::string, Render> renders_;    // guarded by lock_
  std::string default_render_;               // guarded by lock_
  std::string default_capture_;              // guarded by lock_
};

}  // namespace Zephorama::platform
