/*
 * Splits the capture over two threads. The recorder's thread runs Record, which opens the loopback
 * stream of the chosen endpoint, enables the callback and starts the packet thread. That thread
 * loops over ReadPackets, and OnPacket converts each packet into pending_ and hands out whole
 * chunks from it. init_lock_ covers set-up, start and stop, while callback_lock_ covers conversion
 * and hand-over, so the callback runs with callback_lock_ held.
 */
#include "audio/WASAPICapture.h"

#include <algorithm>
#include <cctype>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {
namespace {

// Given to each Read as its wait; the packet loop looks for a stop request only between reads, so
// a longer wait would delay stopping.
constexpr std::chrono::milliseconds kReadWait{20};

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

WASAPICapture::WASAPICapture(std::shared_ptr<platform::AudioEndpointSystem> system) : system_(std::move(system)) {}

WASAPICapture::~WASAPICapture() { Stop(); }

bool WASAPICapture::Stop() {
  const bool stopped = StopAudioClient() == 0;
  AudioRecorder::Stop();
  return stopped;
}

bool WASAPICapture::Started() const {
  std::lock_guard<std::mutex> hold(init_lock_);
  return started_;
}

void WASAPICapture::Record() {
  // After a failure no packet thread is started and Started() stays false; the recorder's thread
  // parks until Stop.
  if (InitCapture() < 0) {
    ZEB_LOG(loglevel::kError) << "init WASAPICapture failed!!!";
    return;
  }
  {
    std::lock_guard<std::mutex> hold(callback_lock_);
    // Set before the packet thread starts, because ReadPackets discards what it reads while this
    // is false.
    callback_set_ = true;
  }
  if (StartAudioClient() < 0) ZEB_LOG(loglevel::kError) << "Start Capture Failed !!!";
}

int WASAPICapture::InitCapture() {
  std::lock_guard<std::mutex> hold(init_lock_);
  // Once set-up has succeeded, later calls keep the same stream and converter.
  if (initialized_) return 0;
  if (!system_) {
    ZEB_LOG(loglevel::kError) << "[WASAPICapture] Failed to create instance.\n";
    return -1;
  }
  const auto endpoints = system_->ListEndpoints(platform::AudioFlow::kRender);
  if (!endpoints) {
    ZEB_LOG(loglevel::kError) << "[WASAPICapture] Failed to enum audio endpoints.\n";
    return -1;
  }
  if (endpoints->empty()) {
    ZEB_LOG(loglevel::kError) << "[WASAPICapture] None audio endpoints available !!!.\n";
    return -1;
  }
  std::optional<std::string> chosen;
  for (const platform::AudioEndpoint& endpoint : *endpoints) {
    ZEB_LOG(loglevel::kInfo) << "Found audio endpoint " << endpoint.friendly_name;
    if (SameIgnoringCase(endpoint.friendly_name, settings_.device_name)) {
      chosen = endpoint.id;
      break;
    }
  }
  if (!chosen) {
    ZEB_LOG(loglevel::kWarning) << "[WASAPICapture] Can`t find a appropriate audio endpoint *** !!! *** ";
    ZEB_LOG(loglevel::kError) << "[WASAPICapture] Failed to create device.\n";
    return -1;
  }
  stream_ = system_->OpenLoopbackCapture(*chosen);
  if (!stream_) {
    ZEB_LOG(loglevel::kError) << "[WASAPICapture] Failed to activate device.\n";
    return -1;
  }
  const platform::AudioStreamFormat mix = stream_->Format();
  if (mix.channels == 0 || mix.rate == 0) {
    ZEB_LOG(loglevel::kError) << "[WASAPICapture] Failed to get mix format.\n";
    // Dropped so that a failed set-up leaves no stream behind; initialized_ is still false, and
    // the next call begins again from the endpoint list.
    stream_.reset();
    return -1;
  }
  converter_.emplace(mix);
  initialized_ = true;
  return 0;
}

int WASAPICapture::StartAudioClient() {
  std::lock_guard<std::mutex> hold(init_lock_);
  if (!initialized_) return -1;
  if (started_) return 0;
  started_ = true;
  // The loop ends on a stop request or on the first failed read; a read without data returns 0 and
  // keeps it going.
  packet_thread_.Start([this](const StopToken& token) {
    while (!token.StopRequested() && ReadPackets() >= 0) {
    }
  });
  return 0;
}

int WASAPICapture::StopAudioClient() {
  std::lock_guard<std::mutex> hold(init_lock_);
  if (!started_) return 0;
  started_ = false;
  // This runs with init_lock_ held, so code on the packet thread, the callback included, must not
  // take that lock, for instance through Started().
  packet_thread_.Stop();
  return 0;
}

int WASAPICapture::ReadPackets() {
  platform::AudioPacketView packet;
  switch (stream_->Read(kReadWait, packet)) {
    case platform::AudioReadResult::kNoData: return 0;
    case platform::AudioReadResult::kFailed:
      ZEB_LOG(loglevel::kError) << "[WASAPICapture] Faild to get buffer.\n";
      return -1;
    case platform::AudioReadResult::kPacket: break;
  }
  std::lock_guard<std::mutex> hold(callback_lock_);
  if (callback_set_) OnPacket(packet);
  return 0;
}

std::int32_t WASAPICapture::ChunkSize() const {
  // Rounds down to whole frames of 4 bytes, two 16-bit samples. So 1023 gives 1020 and 8195 gives
  // 8192, while 3 becomes 0 and 8196 exceeds kMaxChunk, and both of these fall back to 1920.
  const std::int32_t size = settings_.buffer_size / 4 * 4;
  return size > 0 && size <= kMaxChunk ? size : kDefaultChunk;
}

// Packets flagged silent become silence; the output goes out in whole chunks
// so that no hand-over exceeds the consumer's buffer.
void WASAPICapture::OnPacket(const platform::AudioPacketView& packet) {
  converter_->Convert(packet.silent ? nullptr : packet.data, packet.frames, pending_);
  const std::size_t chunk = static_cast<std::size_t>(ChunkSize());
  std::size_t offset = 0;
  // With a chunk of 1920 and 5000 bytes pending, the callback gets the bytes at offsets 0 and
  // 1920, and the last 1160 wait for the next packet.
  while (pending_.size() - offset >= chunk) {
    if (settings_.callback) settings_.callback(settings_.type, pending_.data() + offset, static_cast<std::int32_t>(chunk));
    offset += chunk;
  }
  // Erasing once after the loop moves the remainder a single time; the pointers given to the
  // callback are not valid beyond this point, so a consumer must copy what it keeps.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace Zephorama::GAMESERVER
