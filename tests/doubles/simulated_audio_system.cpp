/*
 * Simulates audio endpoints around one Render record per render id, which holds the fed packets,
 * the played bytes and the stall flag. Feed queues packets that a capture's Read takes out, while
 * a playback's Write appends to the played bytes unless the endpoint is stalled. Streams hold a
 * shared pointer to the system and use its mutex and condition variable, so they keep it alive and
 * wake when a test feeds or unstalls an endpoint.
 */
#include "tests/doubles/simulated_audio_system.h"

#include <algorithm>

namespace Zephorama::platform {

class SimulatedAudioSystem::Capture : public AudioCaptureStream {
 public:
  Capture(std::shared_ptr<SimulatedAudioSystem> system, std::string id, AudioStreamFormat format)
      : system_(std::move(system)), id_(std::move(id)), format_(format) {}

  AudioStreamFormat Format() const override { return format_; }

  AudioReadResult Read(std::chrono::milliseconds timeout, AudioPacketView& packet) override {
    std::unique_lock<std::mutex> hold(system_->lock_);
    // The reference stays valid while the wait releases the lock, because map insertions do not
    // move entries and nothing erases them.
    Render& render = system_->renders_[id_];
    if (!system_->changed_.wait_for(hold, timeout, [&] { return !render.fed.empty(); })) {
      return AudioReadResult::kNoData;
    }
    // The packet is moved into the stream because the view handed out points at its bytes; the
    // view holds until the next Read or the stream's end. Captures of one endpoint share its
    // queue, so each packet reaches only one of them.
    current_ = std::move(render.fed.front());
    render.fed.pop_front();
    packet.data = current_.bytes.data();
    packet.frames = current_.frames;
    packet.silent = current_.silent;
    return AudioReadResult::kPacket;
  }

 private:
  std::shared_ptr<SimulatedAudioSystem> system_;
  std::string id_;
  AudioStreamFormat format_;
  FedPacket current_;
};

class SimulatedAudioSystem::Playback : public AudioPlaybackStream {
 public:
  Playback(std::shared_ptr<SimulatedAudioSystem> system, std::string id)
      : system_(std::move(system)), id_(std::move(id)) {}
  // Balances the increment in OpenPlayback, so the open count falls when the caller drops the
  // stream.
  ~Playback() override {
    std::lock_guard<std::mutex> hold(system_->lock_);
    --system_->renders_[id_].open_playbacks;
  }

  AudioWriteResult Write(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> hold(system_->lock_);
    Render& render = system_->renders_[id_];
    // A stalled endpoint holds the writer until it is unstalled or the timeout passes. On timeout
    // nothing is recorded, so a write is taken whole or not at all.
    if (!system_->changed_.wait_for(hold, timeout, [&] { return !render.stalled; })) {
      return AudioWriteResult::kStalled;
    }
    render.played.insert(render.played.end(), data, data + size);
    return AudioWriteResult::kWritten;
  }

 private:
  std::shared_ptr<SimulatedAudioSystem> system_;
  std::string id_;
};

std::shared_ptr<SimulatedAudioSystem> SimulatedAudioSystem::WithCableLines() {
  auto system = std::make_shared<SimulatedAudioSystem>();
  for (const char* line : {"Line 1 (Virtual Audio Cable)", "Line 2 (Virtual Audio Cable)"}) {
    const std::string id = std::string("cable-") + line[5];
    system->AddEndpoint(AudioFlow::kRender, id, line);
    system->AddEndpoint(AudioFlow::kCapture, id + "-capture", line);
  }
  return system;
}

void SimulatedAudioSystem::AddEndpoint(AudioFlow flow, const std::string& id, const std::string& friendly_name,
                                       const AudioStreamFormat& mix_format) {
  std::lock_guard<std::mutex> hold(lock_);
  (flow == AudioFlow::kRender ? render_list_ : capture_list_).push_back({id, friendly_name});
  // Only render endpoints get a Render record, and the open calls look there, so a capture id
  // cannot be opened as a stream.
  if (flow == AudioFlow::kRender) renders_[id].mix_format = mix_format;
}

void SimulatedAudioSystem::SetUnavailable(bool unavailable) {
  std::lock_guard<std::mutex> hold(lock_);
  unavailable_ = unavailable;
}

void SimulatedAudioSystem::Feed(const std::string& render_id, std::vector<std::uint8_t> bytes, bool silent) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Render& render = renders_[render_id];
    // Counted before the bytes are moved away. With a block of 4 bytes, 960 bytes make 240 frames;
    // the minimum of 1 avoids dividing by zero, and a partial frame at the end is not counted.
    const std::size_t frames = bytes.size() / std::max<std::uint32_t>(1, render.mix_format.BlockAlign());
    render.fed.push_back({std::move(bytes), frames, silent});
  }
  // Captures and playbacks of all endpoints wait on the same condition variable, so everyone is
  // woken and rechecks its own condition.
  changed_.notify_all();
}

void SimulatedAudioSystem::SetStalled(const std::string& render_id, bool stalled) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    renders_[render_id].stalled = stalled;
  }
  changed_.notify_all();
}

std::vector<std::uint8_t> SimulatedAudioSystem::Played(const std::string& render_id) {
  std::lock_guard<std::mutex> hold(lock_);
  return renders_[render_id].played;
}

std::size_t SimulatedAudioSystem::OpenPlaybackCount(const std::string& render_id) {
  std::lock_guard<std::mutex> hold(lock_);
  return renders_[render_id].open_playbacks;
}

std::optional<std::vector<AudioEndpoint>> SimulatedAudioSystem::ListEndpoints(AudioFlow flow) {
  std::lock_guard<std::mutex> hold(lock_);
  if (unavailable_) return std::nullopt;
  return flow == AudioFlow::kRender ? render_list_ : capture_list_;
}

AudioCallResult SimulatedAudioSystem::SetDefaultEndpoint(AudioFlow flow, const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  // Being unavailable is reported before the id is looked up, so even an unknown id gives kFailed
  // then.
  if (unavailable_) return AudioCallResult::kFailed;
  const auto& list = flow == AudioFlow::kRender ? render_list_ : capture_list_;
  if (std::none_of(list.begin(), list.end(), [&](const AudioEndpoint& e) { return e.id == id; })) {
    return AudioCallResult::kNotFound;
  }
  (flow == AudioFlow::kRender ? default_render_ : default_capture_) = id;
  return AudioCallResult::kOk;
}

std::optional<std::string> SimulatedAudioSystem::DefaultEndpoint(AudioFlow flow) {
  std::lock_guard<std::mutex> hold(lock_);
  if (unavailable_) return std::nullopt;
  return flow == AudioFlow::kRender ? default_render_ : default_capture_;
}

std::unique_ptr<AudioCaptureStream> SimulatedAudioSystem::OpenLoopbackCapture(const std::string& render_id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = renders_.find(render_id);
  // Unavailability blocks new streams only; those already open do not check the flag.
  if (unavailable_ || found == renders_.end()) return nullptr;
  // shared_from_this needs the system to be owned by a shared_ptr, as WithCableLines arranges.
  return std::make_unique<Capture>(shared_from_this(), render_id, found->second.mix_format);
}

std::unique_ptr<AudioPlaybackStream> SimulatedAudioSystem::OpenPlayback(const std::string& render_id,
                                                                       const AudioStreamFormat&) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = renders_.find(render_id);
  if (unavailable_ || found == renders_.end()) return nullptr;
  // Counted under the same lock as the lookup. The requested format is ignored, and written bytes
  // are recorded as they come.
  ++found->second.open_playbacks;
  return std::make_unique<Playback>(shared_from_this(), render_id);
}

}  // namespace Zephorama::platform
