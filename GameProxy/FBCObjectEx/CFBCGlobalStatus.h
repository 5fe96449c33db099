/*
 * Keeps the session's settings and state as independent atomics behind plain setters and getters.
 * Relaxed ordering makes each field whole by itself but sets no order between fields: a reader may
 * see a new grab mode together with an old sync mode. Code that needs two fields to match must
 * arrange that itself.
 */
#pragma once
// The shared status of one game proxy. Written by the proxy's start thread
// and the grabber's capture thread, read by every media thread; each field
// is an atomic word read and written whole.
#include <atomic>

#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"

namespace Zephorama::GAMESERVER {

class CFBCGlobalStatus : public IFBCGlobalStatus {
 public:
  static constexpr int kInitialFrameRate = 120;

  int GetFrameRate() override { return frame_rate_.load(std::memory_order_relaxed); }
  void SetFrameRate(int fps) override { frame_rate_.store(fps, std::memory_order_relaxed); }
  void SetOwner(IFBCMediaOwner* owner) override { owner_.store(owner, std::memory_order_relaxed); }
  IFBCMediaOwner* GetOwner() override { return owner_.load(std::memory_order_relaxed); }
  void SetRunState(int state) override { run_state_.store(state, std::memory_order_relaxed); }
  int GetRunState() override { return run_state_.load(std::memory_order_relaxed); }
  void SetGrabMode(_grab_mode_ mode) override { grab_mode_.store(mode, std::memory_order_relaxed); }
  _grab_mode_ GetGrabMode() override { return grab_mode_.load(std::memory_order_relaxed); }
  void SetMultiEncoderMode(int mode) override { multi_encoder_mode_.store(mode, std::memory_order_relaxed); }
  int GetMultiEncoderMode() override { return multi_encoder_mode_.load(std::memory_order_relaxed); }
  void SetSyncMode(int mode) override { sync_mode_.store(mode, std::memory_order_relaxed); }
  int GetSyncMode() override { return sync_mode_.load(std::memory_order_relaxed); }
  void SetDrawCursor(int draw) override { draw_cursor_.store(draw, std::memory_order_relaxed); }
  // Only the low eight bits come back: 1 gives 1, 256 gives 0 and -1 gives 255.
  std::uint8_t GetDrawCursor() override {
    return static_cast<std::uint8_t>(draw_cursor_.load(std::memory_order_relaxed) & 0xFF);
  }

 private:
  std::atomic<int> frame_rate_{kInitialFrameRate};
  // Not owned: nothing here deletes the object, and the relaxed store does not publish what was
  // written into it before.
  std::atomic<IFBCMediaOwner*> owner_{nullptr};
  std::atomic<int> run_state_{0};
  std::atomic<int> draw_cursor_{0};
  // With this starting value CFBCEncodeManagerEx creates no channel until a grab mode is set.
  std::atomic<_grab_mode_> grab_mode_{kGrabNone};
  // Starts in the mode in which CFBCEncodeManagerEx takes encoders from its factory.
  std::atomic<int> multi_encoder_mode_{1};
  std::atomic<int> sync_mode_{0};
};

}  // namespace Zephorama::GAMESERVER
