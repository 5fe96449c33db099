#pragma once
// A desktop made in memory, for tests: it
// presents a moving test pattern at a set rate (or when told to), each image
// carrying its frame number as pixels that can be read back, also after a
// lossy encode. Tests also inject time-outs, access loss, size changes and
// pointer changes. Each duplication draws the pattern into its own image
// when it acquires, so a test thread never writes an image being read.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/desktop_duplication.h"

namespace Zephorama::platform {

class SyntheticDesktop : public std::enable_shared_from_this<SyntheticDesktop> {
 public:
  struct Settings {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    double present_rate = 60.0;  // images per second; 0: only Present() presents
    // A new duplication's first acquire delivers the current image.
    bool initial_image = true;
  };

  static std::shared_ptr<SyntheticDesktop> Create(const Settings& settings);

  std::unique_ptr<DesktopDuplication> Duplicate();

  // Presents `count` images at once (the acquire sees them accumulated).
  void Present(std::uint32_t count = 1);
  void SetPresentRate(double images_per_second);
  // The next `count` acquires time out at once.
  void InjectTimeouts(int count);
  // Every open duplication reports access lost from now on.
  void LoseAccess();
  // A new desktop size; open duplications lose access.
  void SetSize(std::uint32_t width, std::uint32_t height);
  void MovePointer(std::int32_t x, std::int32_t y, bool visible);
  void SetPointerShape(const PointerShapeInfo& info, std::vector<std::uint8_t> bytes);

  std::uint64_t ImagesPresented();

  // The frame number drawn into an image of this desktop, read back from its
  // stamp; nothing when the stamp is unreadable.
  static std::optional<std::uint32_t> ReadFrameStamp(const DesktopImage& image);
  // Where the stamp lies: one row of 32 square blocks from the top-left.
  static std::uint32_t StampBlockSize(std::uint32_t width);

 private:
  friend class SyntheticDuplication;
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit SyntheticDesktop(const Settings& settings);

  // Under the lock: images presented by now (manual and scheduled) and the
  // time of the newest one.
  std::uint64_t PresentedBy(SteadyTime now, SteadyTime* newest) const;
  std::optional<SteadyTime> NextScheduledPresent(SteadyTime now) const;

  mutable std::mutex lock_;
  std::condition_variable changed_;  // waited on with lock_
  Settings settings_;                      // guarded by lock_
  std::uint64_t generation_ = 0;           // guarded by lock_; bumped when duplications lose access
  std::uint64_t manual_presents_ = 0;      // guarded by lock_
  SteadyTime last_manual_present_{};       // guarded by lock_
  std::uint64_t scheduled_base_ = 0;       // guarded by lock_; scheduled presents before the epoch
  SteadyTime rate_epoch_;                  // guarded by lock_
  int injected_timeouts_ = 0;              // guarded by lock_
  PointerPosition pointer_;                // guarded by lock_
  std::uint64_t pointer_serial_ = 0;       // guarded by lock_
  SteadyTime pointer_time_{};              // guarded by lock_
  PointerShapeInfo shape_;                 // guarded by lock_
  std::vector<std::uint8_t> shape_bytes_;  // guarded by lock_
  std::uint64_t shape_serial_ = 0;         // guarded by lock_
};

}  // namespace Zephorama::platform
