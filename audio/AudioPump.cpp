/*
 * Runs the start of the recorder on a worker thread, so that the configured delay does not hold up
 * the caller of Start. Initialize has to come first, because Run reads the stored settings on the
 * worker without a lock. Run then waits out the delay, starts the capture and idles until the
 * destructor stops it.
 */
#include "audio/AudioPump.h"

#include "audio/AudioEndpointSystemChoice.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

AudioPump::AudioPump(std::shared_ptr<platform::AudioEndpointSystem> system)
    : capture_(system ? std::move(system) : CurrentAudioEndpointSystem()) {}

AudioPump::~AudioPump() {
  // The worker goes first because Run is what starts capture_; with the order reversed, a pump
  // still in its delay could start the recorder after it was stopped.
  thread_.Stop();
  capture_.Stop();
}

bool AudioPump::Initialize(const AudioPumpSettings& settings) {
  settings_ = settings;
  device_name_ = settings.device_name;
  ZEB_LOG(loglevel::kInfo) << "AudioPump initialized. device:" << device_name_ << "\n";
  return true;
}

void AudioPump::Start() {
  thread_.Start([this](const StopToken& token) { Run(token); });
}

void AudioPump::Run(const StopToken& token) {
  ZEB_LOG(loglevel::kInfo) << "Audio thread delay start:" << settings_.delay << " EncType:" << settings_.type;
  // A stop during the delay makes WaitFor return true, and the capture is not started; a delay of
  // zero or less skips the wait.
  if (settings_.delay > 0 && token.WaitFor(std::chrono::seconds(settings_.delay))) return;
  RecorderSettings recorder;
  recorder.type = settings_.type;
  recorder.device_name = device_name_;
  recorder.buffer_size = settings_.buffer_size;
  recorder.sample_rate = settings_.sample_rate;
  recorder.callback = settings_.callback;
  capture_.Start(recorder);
  ZEB_LOG(loglevel::kInfo) << "AudioPump begin to record audio. device:" << device_name_
                           << " sample rate:" << settings_.sample_rate << " bufSize:" << settings_.buffer_size
                           << "\n";
  // The recorder runs on threads of its own; this one stays until the pump is
  // stopped, so that it is joined rather than left finished and unjoined.
  while (!token.WaitFor(std::chrono::seconds(1))) {
  }
}

}  // namespace Zephorama::GAMESERVER
