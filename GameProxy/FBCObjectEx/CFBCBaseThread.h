#pragma once
// A pacing thread: calls one callback again and again at a frame rate, is
// paused and resumed from other threads with an acknowledged hand-shake, and
// measures how long each call took.
namespace Zephorama::GAMESERVER {

// The timing of the calls of the last full window (about one second).
struct FrameStats {
  float min_ms = 0;
  float max_ms = 0;
  float fps = 0;
  float avg_ms = 0;
  int ready = 0;
};

class CFBCBaseThread {
 public:
  // Called once per frame with the context given at the start.
  using Callback = int (*)(void* context);

  virtual ~CFBCBaseThread() = default;
  // Frame rates below 1 are refused (0 returned, the rate kept).
  virtual int SetFps(int fps) = 0;
  virtual int GetFps() = 0;
  // The timer-driven loop.
  virtual int Start(void* context, Callback callback) = 0;
  // The sleep-driven loop; the thread waits for the first Resume.
  virtual int StartSleepMode(void* context, Callback callback) = 0;
  virtual int Resume() = 0;
  virtual int Pause() = 0;
  virtual int IsRunning() = 0;
  // 1 and the last window's figures once per finished window, else 0.
  virtual int GetStats(FrameStats* out) = 0;
  // Deletes the object.
  virtual void Release() = 0;
  // A new picture is ready to be encoded; a pacer may call earlier for it.
  virtual void NotifyPicture() {}
};

}  // namespace Zephorama::GAMESERVER
