// The game audio channel: the pump's chunks pass the encoder into one
// message each for the players.
#include "GameProxy/IGameProxy.h"
#include "ZEB_SDK.pb.h"
#include "common/LogMessage.h"
#include "src/CGSIOHandler.h"
#include "src/CRawAudio.h"
#include "common/LogLevel.h"

namespace Zephorama::GAMESERVER {

bool CGSIOHandler::Initialize(const IOHandlerAudioDevice& device, const std::map<std::int32_t, AudioPumpCfg>&) {
  auto encoder = std::make_shared<CRawAudio>();
  std::uint32_t frame_size = 0;
  if (!encoder->GetFrameSize(&frame_size)) {
    ZEB_LOG(loglevel::kError) << "[CGSIOHandler::Initialize]Audio encoder initialize failed!";
    return false;
  }
  // With no factory, or one that returns null, the channel is stored without a pump and
  // initialization still succeeds.
  std::shared_ptr<IAudioPump> pump = options_.make_audio_pump ? options_.make_audio_pump() : nullptr;
  if (pump) {
    AudioPumpConfig config;
    config.codec_type = kRawAudioCodec;
    config.device_name = device.audio_device_name;
    config.frame_size = frame_size;
    config.sample_rate = kPumpSampleRate;
    // The handler owns the pump through its channel, so a strong pointer here would keep both
    // alive for ever. The handler must itself be held by a shared_ptr: otherwise this pointer is
    // empty and each chunk is dropped.
    std::weak_ptr<CGSIOHandler> self = weak_from_this();
    config.on_chunk = [self](std::int32_t codec, const std::uint8_t* data, std::int32_t size) {
      if (auto handler = self.lock()) handler->OnGameAudioOutput(codec, data, size);
    };
    pump->Initialize(config);
  }
  {
    std::lock_guard<std::mutex> guard(audio_lock_);
    // Stored before the pumps start, so that the first chunk finds its encoder.
    audio_channels_[kRawAudioCodec] = AudioChannel{AudioPumpCfg{}, pump, encoder};
  }
  if (const auto proxy = Proxy()) proxy->SetAudioDevice(device.audio_device_name);
  StartAudioPumps();
  initialized_ = true;
  return true;
}

void CGSIOHandler::StartAudioPumps() {
  // Started from a copy, outside the lock: the pump's thread takes audio_lock_ for each chunk and
  // must not be blocked by a Start in progress.
  std::vector<std::shared_ptr<IAudioPump>> pumps;
  {
    std::lock_guard<std::mutex> guard(audio_lock_);
    for (const auto& [codec, channel] : audio_channels_) {
      if (channel.pump) pumps.push_back(channel.pump);
    }
  }
  for (const auto& pump : pumps) pump->Start();
}

// Runs on the pump's thread, the only user of the encode buffer.
void CGSIOHandler::OnGameAudioOutput(std::int32_t codec_type, const std::uint8_t* data, std::int32_t size) {
  if (size <= 0) {
    ZEB_LOG(loglevel::kWarning) << "[CGSIOHandler::OnGameAudioOutput]Audio encode failed.outSize should not be zero.";
    return;
  }
  std::shared_ptr<IAudioEncoder> encoder;
  {
    std::lock_guard<std::mutex> guard(audio_lock_);
    // An unknown codec type adds an empty channel here; its null encoder then ends in the warning
    // below.
    encoder = audio_channels_[codec_type].encoder;
  }
  // Goes in as the buffer's capacity and comes back as the bytes written: a raw chunk of 1920
  // bytes gives 1920, while one of 8193 exceeds the 8192 and is refused.
  std::uint32_t encoded = static_cast<std::uint32_t>(encode_buffer_.size());
  if (!encoder || !encoder->Encode(data, static_cast<std::uint32_t>(size), encode_buffer_.data(), &encoded)) {
    ZEB_LOG(loglevel::kWarning) << "[CGSIOHandler::OnGameAudioOutput]Audio encode failed.";
    return;
  }
  // Counted like the video, so that a pause waits for a packet on its way.
  InFlight counted(in_flight_);
  if (!output_enabled_.load()) return;
  NUX::PROTOCOLS::GameAudioData audio;
  audio.add_audio_data(encode_buffer_.data(), encoded);
  OnGameAudioData(codec_type, audio);
}

void CGSIOHandler::OnGameAudioData(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio) {
  owner_.OnGameAudioData(codec_type, audio);
}

}  // namespace Zephorama::GAMESERVER
