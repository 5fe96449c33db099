#include "audio/AudioRecorder.h"

namespace Zephorama::GAMESERVER {

AudioRecorder::~AudioRecorder() { JoinCaptureThread(); }

bool AudioRecorder::Start(const RecorderSettings& settings) {
  std::lock_guard<std::mutex> hold(thread_lock_);
  if (thread_.joinable()) return false;
  settings_ = settings;
  stop_ = false;
  thread_ = std::thread([this] { Record(); });
  return true;
}

bool AudioRecorder::Stop() {
  stop_ = true;
  JoinCaptureThread();
  return true;
}

void AudioRecorder::JoinCaptureThread() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace Zephorama::GAMESERVER
