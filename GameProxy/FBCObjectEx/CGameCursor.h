#pragma once
// Watches the game host's cursor and describes it to the players: whether
// it shows, where (0..4095 on each axis), which standard cursor it is, and
// its frames as PNG pictures with their hot spots. Reports go out when the
// cursor's handle changes or it shows or hides, and on request. A
// process-wide object; the poll thread and the on-request report share its
// flags and picture cache under one lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/StoppableWorker.h"
#include "platform/media/cursor_source.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

struct DeviceStatusReportFn {
  std::function<void(Q9::PROTOCOLS::DeviceStatusInfo&)> report;
  bool client_cursor = false;  // carried for the proxy, not read here
};

class CGameCursor {
 public:
  static constexpr std::chrono::milliseconds kPollPace{16};
  // More cached pictures than this evict the one of the smallest handle.
  static constexpr std::size_t kCacheLimit = 30;
  static constexpr std::uint32_t kStillFrameRate = 512;

  static CGameCursor& Instance();

  // The cursor of the display in $DISPLAY through XFixes; none without one.
  static std::shared_ptr<platform::CursorSource> DefaultSource();

  CGameCursor() = default;
  ~CGameCursor();
  CGameCursor(const CGameCursor&) = delete;
  CGameCursor& operator=(const CGameCursor&) = delete;

  bool Initialize(DeviceStatusReportFn report);
  // The source read from now on (the default source when never set).
  void SetCursorSource(std::shared_ptr<platform::CursorSource> source);
  bool Start();
  bool Stop();
  void ReportCurrentCursor();
  bool IsCursorShown() const { return shown_.load(); }
  void Report(Q9::PROTOCOLS::DeviceStatusInfo& info);

  // One turn of the poll thread (tests drive it directly).
  void PollOnce();
  std::size_t CachedCursors();
  // Forgets the cache and the last handle (a new game, a new test).
  void Reset();

 private:
  struct CachedCursor {
    Q9::PROTOCOLS::DeviceStatusMouse_GameCursorFrameData frames;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    std::int32_t style = 0;
  };

  void PollThread(const StopToken& token);
  // Screen position to 0..4095 of the screen (unscaled when the size is 0).
  std::int32_t ToNormalizedX(std::int32_t x);
  std::int32_t ToNormalizedY(std::int32_t y);
  platform::CursorSource* Source();
  void UpdateCursorShape(const platform::CursorState& state, Q9::PROTOCOLS::DeviceStatusInfo& info);
  std::optional<CachedCursor> GetCursorFrames(std::uint64_t handle);
  void SetPosition(const platform::CursorState& state, Q9::PROTOCOLS::DeviceStatusInfo& info);
  void LogFailure(const char* text);

  std::mutex report_lock_;
  DeviceStatusReportFn report_fn_;  // guarded by report_lock_
  std::mutex lock_;
  std::shared_ptr<platform::CursorSource> source_;            // guarded by lock_
  bool source_set_ = false;                                   // guarded by lock_
  std::uint64_t current_cursor_ = 0;                          // guarded by lock_
  std::map<std::uint64_t, CachedCursor> custom_cursors_;      // guarded by lock_
  std::chrono::steady_clock::time_point last_failure_log_{};  // guarded by lock_
  std::atomic<bool> shown_{false};
  std::atomic<bool> running_{false};
  StoppableWorker thread_;
};

}  // namespace Zephorama::GAMESERVER
