/*
 * Plays a player's audio on a sound device through a queue and a worker thread. PushAudioData
 * fills the queue, PlayAudioFunc takes packets out, and PlayData gathers them into blocks for the
 * playback stream. OpenAndStart has to come before OpenDevice, because it sets the device id and
 * block size that the stream is opened with; packets played while no stream is open are dropped.
 * queue_lock_ covers the queue and device_lock_ the stream and its block, so pushing doesn't wait
 * for the device.
 */
#include "audio/AudioInput.h"

#include "ZEB_SDK.pb.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/agent_thread.h"

namespace Zephorama::GAMESERVER {
namespace {

constexpr std::chrono::milliseconds kIdleWait{50};
constexpr std::chrono::seconds kStallLogPace{1};

std::optional<platform::AudioSampleType> SampleTypeOf(std::uint32_t bits) {
  switch (bits) {
    case 8: return platform::AudioSampleType::kU8;
    case 16: return platform::AudioSampleType::kS16;
    case 24: return platform::AudioSampleType::kS24;
    case 32: return platform::AudioSampleType::kS32;
    default: return std::nullopt;
  }
}

}  // namespace

AudioInput::AudioInput(std::shared_ptr<platform::AudioEndpointSystem> system) : system_(std::move(system)) {
  CloseDevice();
}

AudioInput::~AudioInput() {
  ZEB_LOG(loglevel::kInfo) << "AudioInput::~AudioInput Start";
  // The flag goes down before the wake and the join, and the device closes after them, when no
  // thread can be writing to it. Should the wake slip in just before the worker starts to wait,
  // kIdleWait still ends that wait. Packets left in the queue are not played.
  running_ = false;
  queue_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  CloseDevice();
  ZEB_LOG(loglevel::kInfo) << "AudioInput::~AudioInput end";
}

bool AudioInput::IsReady() {
  std::lock_guard<std::mutex> hold(device_lock_);
  return stream_ != nullptr;
}

std::size_t AudioInput::QueuedPackets() {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return queue_.size();
}

bool AudioInput::PushAudioData(const std::shared_ptr<AudioInput>& input, const NUX::PROTOCOLS::GameAudioData& audio) {
  {
    std::lock_guard<std::mutex> hold(input->queue_lock_);
    // A backlog past the limit is thrown away whole, so playback returns to the newest audio
    // instead of lagging behind. The check comes before the new packets are added, so the queue
    // can go over the limit until the next push.
    if (input->queue_.size() > kQueueLimit) input->queue_.clear();
    for (const std::string& packet : audio.audio_data()) {
      // Empty packets are left out because PlayAudioFunc takes an empty string to mean that it got
      // nothing.
      if (!packet.empty()) input->queue_.push_back(packet);
    }
  }
  input->queue_wake_.notify_all();
  return true;
}

bool AudioInput::OpenAndStart(const std::string& device_name, std::int32_t kind, std::int32_t block_count,
                              std::int32_t block_bytes) {
  block_count_ = block_count;
  block_bytes_ = block_bytes;
  const std::optional<std::string> device = SelectWaveOutDevice(device_name);
  if (!device) {
    ZEB_LOG(loglevel::kError) << "can not find audio card:" << device_name;
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(device_lock_);
    device_id_ = *device;
  }
  // The same name is used twice: for the render endpoint to play on, found above, and here for the
  // endpoint of the given kind that becomes the default. If this fails, no worker is started.
  if (!SetDefaultCaptureDeviceByName(device_name, kind)) {
    ZEB_LOG(loglevel::kError) << "set audio device as default failed";
    return false;
  }
  // Has to be set before the thread starts, or PlayAudioFunc could see false and return at once.
  running_ = true;
  thread_ = platform::StartAgentThread([this] { PlayAudioFunc(); });
  return true;
}

// The render endpoint whose friendly name equals `name` exactly.
std::optional<std::string> AudioInput::SelectWaveOutDevice(const std::string& name) {
  // Without a sound system the search finds nothing, so OpenAndStart gives up here, before the
  // later steps that use system_ directly.
  const auto endpoints = system_ ? system_->ListEndpoints(platform::AudioFlow::kRender) : std::nullopt;
  if (!endpoints) return std::nullopt;
  for (std::size_t index = 0; index < endpoints->size(); ++index) {
    if ((*endpoints)[index].friendly_name == name) {
      ZEB_LOG(loglevel::kInfo) << "wave out devid:" << index;
      return (*endpoints)[index].id;
    }
  }
  return std::nullopt;
}

bool AudioInput::SetDefaultCaptureDeviceByName(const std::string& name, std::int32_t kind) {
  // Any kind other than kKindCapture selects the render endpoints.
  const platform::AudioFlow flow = kind == kKindCapture ? platform::AudioFlow::kCapture : platform::AudioFlow::kRender;
  const auto endpoints = system_->ListEndpoints(flow);
  if (!endpoints) return false;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    if (endpoint.friendly_name != name) continue;
    ZEB_LOG(loglevel::kInfo) << "set device default:" << name;
    if (system_->SetDefaultEndpoint(flow, endpoint.id) != platform::AudioCallResult::kOk) return false;
    ZEB_LOG(loglevel::kInfo) << "[AudioInput::SetDefaultCaptureDevice] SetDefaultEndpoint is success";
    return true;
  }
  return false;
}

bool AudioInput::OpenDevice(const AudioInputFormat& format) {
  std::lock_guard<std::mutex> hold(device_lock_);
  // A repeated format returns at once and keeps the stream and the partly filled block, so calling
  // this again for the same format doesn't interrupt the sound.
  if (format == format_) return true;
  CloseDeviceLocked();
  format_ = format;
  const std::optional<platform::AudioSampleType> sample = SampleTypeOf(format.bits_per_sample);
  // The kS16 default just completes the struct: without a known sample size the condition below
  // opens no stream.
  const platform::AudioStreamFormat stream_format{sample.value_or(platform::AudioSampleType::kS16), format.channels,
                                                  format.samples_per_second};
  if (sample && format.channels > 0 && format.samples_per_second > 0) {
    stream_ = system_->OpenPlayback(device_id_, stream_format);
  }
  if (!stream_) {
    device_usable_ = false;
    return true;
  }
  // Blocks hold whole frames, so that every write is a whole number of them.
  const std::size_t align = stream_format.BlockAlign();
  // Rounds down to whole frames: with 6-byte frames, 1000 bytes become 166 * 6 = 996. A size
  // smaller than one frame would give 0 and PlayData could never fill a block, so one frame is the
  // minimum.
  block_size_ = static_cast<std::size_t>(block_bytes_) / align * align;
  if (block_size_ == 0) block_size_ = align;
  block_.clear();
  block_.reserve(block_size_);
  return true;
}

void AudioInput::CloseDevice() {
  std::lock_guard<std::mutex> hold(device_lock_);
  CloseDeviceLocked();
}

// The caller must hold device_lock_. OpenDevice already does when it closes the old stream, and
// taking the mutex a second time would block it for good.
void AudioInput::CloseDeviceLocked() {
  ZEB_LOG(loglevel::kInfo) << "audio input close device";
  stream_.reset();
  // Bytes of an unfinished block belong to the old format and must not be mixed with the next one.
  block_.clear();
  ZEB_LOG(loglevel::kInfo) << "audio input close device end";
}

void AudioInput::PlayAudioFunc() {
  while (running_) {
    std::string packet;
    {
      std::unique_lock<std::mutex> hold(queue_lock_);
      queue_wake_.wait_for(hold, kIdleWait, [&] { return !queue_.empty() || !running_; });
      if (!queue_.empty()) {
        // Moved out under the lock and played after it is released, so a slow device write never
        // holds up PushAudioData.
        packet = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!packet.empty()) PlayData(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  }
  ZEB_LOG(loglevel::kInfo) << "PlayAudioFunc End";
}

// Gathers bytes into the current block; a full block goes to the device at
// once, with a bounded wait, so a stalled device costs the block, not the
// thread.
bool AudioInput::PlayData(const std::uint8_t* bytes, std::size_t length) {
  // Held for the whole packet, writes included, so OpenDevice, CloseDevice and IsReady wait until
  // the packet is done.
  std::lock_guard<std::mutex> hold(device_lock_);
  if (!device_usable_ || !stream_) return false;
  while (length != 0) {
    // Checked before each block, so that the destructor's join doesn't wait for the rest of a long
    // packet.
    if (!running_) {
      ZEB_LOG(loglevel::kInfo) << "play audio need to stop";
      return true;
    }
    // With blocks of 8 bytes and 6 already gathered, a packet of 5 gives 2 to this block, which is
    // written, and 3 to the next.
    const std::size_t take = std::min(length, block_size_ - block_.size());
    block_.insert(block_.end(), bytes, bytes + take);
    bytes += take;
    length -= take;
    // A partly filled block stays for the next packet; nothing flushes it when the audio pauses.
    if (block_.size() < block_size_) return true;
    const platform::AudioWriteResult written = stream_->Write(block_.data(), block_.size(), kWriteTimeout);
    block_.clear();
    if (written != platform::AudioWriteResult::kWritten) {
      const auto now = std::chrono::steady_clock::now();
      // At most one warning a second; blocks dropped in between are not logged.
      if (now - last_stall_log_ >= kStallLogPace) {
        last_stall_log_ = now;
        ZEB_LOG(loglevel::kWarning) << "audio input device did not take a block, dropped";
      }
    }
  }
  return true;
}

}  // namespace Zephorama::GAMESERVER
