/*
 * Start launches one thread that runs Record and then parks on stop_; Stop sets that flag, wakes
 * the thread and joins it, after which Start can be used again.
 */
#include "audio/AudioRecorder.h"

#include "platform/agent_thread.h"

namespace Zephorama::GAMESERVER {

AudioRecorder::~AudioRecorder() { AudioRecorder::Stop(); }

bool AudioRecorder::Start(const RecorderSettings& settings) {
  std::lock_guard<std::mutex> hold(thread_lock_);
  if (thread_.joinable()) return false;
  settings_ = settings;
  stop_ = false;
  thread_ = platform::StartAgentThread([this] {
    Record();
    std::unique_lock<std::mutex> park(park_lock_);
    parked_.wait(park, [this] { return stop_.load(); });
  });
  return true;
}

bool AudioRecorder::Stop() {
  {
    // Setting stop_ under park_lock_ keeps the notify from falling between the parked thread's
    // check of the flag and its wait, where it would be lost.
    std::lock_guard<std::mutex> park(park_lock_);
    stop_ = true;
  }
  parked_.notify_all();
  JoinCaptureThread();
  return true;
}

void AudioRecorder::JoinCaptureThread() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  // A thread cannot join itself, so a call made on the capture thread skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace Zephorama::GAMESERVER
