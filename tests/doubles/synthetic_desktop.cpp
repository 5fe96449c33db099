/*
 * Simulates a desktop whose images are counted rather than stored. The desktop holds present
 * counts, pointer and shape serials and a generation under one lock; each duplication remembers
 * the values it last saw, and an acquire reports the difference or waits for one. Pixels are drawn
 * on demand in the duplication's own buffer, with the image number stamped in the top rows so that
 * ReadFrameStamp can recover it. A loss of access or a resize raises the generation, after which a
 * new duplication is needed.
 */
#include "tests/doubles/synthetic_desktop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Zephorama::platform {

namespace {

// One block for each bit of the 32-bit image number.
constexpr std::uint32_t kStampBits = 32;
constexpr std::uint32_t kMaxStampBlock = 16;
constexpr std::uint32_t kBarWidth = 32;
constexpr std::uint32_t kBarStep = 8;  // pixels the bar moves per image
constexpr std::uint32_t kBarColour = 0xFFE0C040;
constexpr std::uint32_t kStampOne = 0xFFFFFFFF;
constexpr std::uint32_t kStampZero = 0xFF000000;

std::int64_t SteadyMicros(std::chrono::steady_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return std::max<std::int64_t>(micros, 1);  // 0 means "nothing"
}

// Blue and green repeat every 256 pixels, and red changes along the diagonal. At x = 300, y = 10
// blue is 44, green 10 and red 310 >> 2 = 77, giving 0xFF4D0A2C.
std::uint32_t Background(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t blue = x & 0xFF;
  const std::uint32_t green = y & 0xFF;
  const std::uint32_t red = ((x + y) >> 2) & 0xFF;
  return 0xFF000000 | (red << 16) | (green << 8) | blue;
}

}  // namespace

// One duplication of the desktop, with its own image.
class SyntheticDuplication : public DesktopDuplication {
 public:
  explicit SyntheticDuplication(std::shared_ptr<SyntheticDesktop> desktop) : desktop_(std::move(desktop)) {
    std::lock_guard<std::mutex> guard(desktop_->lock_);
    generation_ = desktop_->generation_;
    width_ = desktop_->settings_.width;
    height_ = desktop_->settings_.height;
    // Images presented before the duplication was made do not count as new.
    seen_presents_ = desktop_->PresentedBy(std::chrono::steady_clock::now(), nullptr);
    // With an initial image the seen serials stay 0, so the first acquire also reports a pointer
    // or shape set earlier. Otherwise only later changes are reported.
    if (desktop_->settings_.initial_image) return;
    seen_pointer_ = desktop_->pointer_serial_;
    seen_shape_ = desktop_->shape_serial_;
  }

  AcquiredFrame AcquireNextFrame(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> guard(desktop_->lock_);
    while (true) {
      // Checked on every wake and before anything else. The stored generation is not updated, so
      // once access is lost each later acquire fails the same way.
      if (desktop_->generation_ != generation_) return AcquiredFrame{AcquireResult::kAccessLost, {}, {}};
      if (desktop_->injected_timeouts_ > 0) {
        // An injected timeout returns at once, without waiting out the limit, and the count is
        // shared by all duplications of the desktop.
        --desktop_->injected_timeouts_;
        return AcquiredFrame{AcquireResult::kTimeout, {}, {}};
      }
      const auto now = std::chrono::steady_clock::now();
      // Changes are taken before the deadline is tested, so a zero timeout still delivers what is
      // already pending.
      std::optional<AcquiredFrame> frame = TakeChanges(now);
      if (frame) {
        // Drawing uses only this duplication's members, so the desktop is unlocked for it. A
        // nonzero present time marks a new image; a frame with pointer news alone gets no pixels
        // drawn.
        guard.unlock();
        if (frame->info.last_present_time_us != 0) frame->image = Render(frame_number_);
        return *frame;
      }
      if (now >= deadline) return AcquiredFrame{AcquireResult::kTimeout, {}, {}};
      // Scheduled images come from the clock and notify nobody, so the wait must end by itself
      // when the next one is due.
      const std::optional<std::chrono::steady_clock::time_point> next = desktop_->NextScheduledPresent(now);
      desktop_->changed_.wait_until(guard, next ? std::min(*next, deadline) : deadline);
    }
  }

  void ReleaseFrame() override {}

  std::optional<PointerShapeInfo> GetFramePointerShape(std::uint8_t* buffer, std::size_t buffer_size) override {
    // The pending shape survives a refusal, so the caller can retry with a buffer of the size
    // given in the frame info.
    if (pending_shape_bytes_.empty() || buffer == nullptr || buffer_size < pending_shape_bytes_.size()) {
      return std::nullopt;
    }
    std::memcpy(buffer, pending_shape_bytes_.data(), pending_shape_bytes_.size());
    return pending_shape_;
  }

  OutputDescription Description() const override { return OutputDescription{"synthetic-0", 0, 0, width_, height_}; }
  std::string BackendName() const override { return "synthetic"; }

 private:
  // Under the desktop's lock: what changed since the previous acquire.
  std::optional<AcquiredFrame> TakeChanges(std::chrono::steady_clock::time_point now) {
    SyntheticDesktop& desktop = *desktop_;
    std::chrono::steady_clock::time_point newest{};
    const std::uint64_t presented = desktop.PresentedBy(now, &newest);
    const bool first = !acquired_once_ && desktop.settings_.initial_image;
    // The first acquire can deliver an image even if nothing was presented since the duplication
    // began.
    const bool new_image = presented > seen_presents_ || first;
    const bool pointer_moved = desktop.pointer_serial_ != seen_pointer_;
    const bool new_shape = desktop.shape_serial_ != seen_shape_ && !desktop.shape_bytes_.empty();
    if (!new_image && !pointer_moved && !new_shape) return std::nullopt;
    acquired_once_ = true;
    AcquiredFrame frame;
    frame.result = AcquireResult::kFrame;
    if (new_image) {
      // Going from 5 seen to 8 presented gives 3. The minimum of 1 covers the initial image, where
      // the difference may be 0.
      frame.info.accumulated_frames = static_cast<std::uint32_t>(std::max<std::uint64_t>(presented - seen_presents_, 1));
      frame.info.last_present_time_us = SteadyMicros(presented > seen_presents_ ? newest : now);
      seen_presents_ = presented;
      frame_number_ = static_cast<std::uint32_t>(presented);
    }
    // A new shape also carries the current position, even if the pointer did not move.
    if (pointer_moved || new_shape) {
      frame.info.last_mouse_update_time_us = SteadyMicros(pointer_moved ? desktop.pointer_time_ : now);
      frame.info.pointer_position = desktop.pointer_;
      seen_pointer_ = desktop.pointer_serial_;
    }
    if (new_shape) {
      pending_shape_ = desktop.shape_;
      pending_shape_bytes_ = desktop.shape_bytes_;
      frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(pending_shape_bytes_.size());
      seen_shape_ = desktop.shape_serial_;
    }
    return frame;
  }

  // Draws image `number`: the background once, then only the bar's old and
  // new places and the stamp.
  DesktopImage Render(std::uint32_t number) {
    const std::size_t row_pixels = width_;
    // The buffer is sized once, since a resize ends this duplication. The returned image points
    // into it, so its pixels last only until the next draw.
    if (image_.empty()) {
      image_.resize(row_pixels * height_);
      for (std::uint32_t y = 0; y < height_; ++y) {
        for (std::uint32_t x = 0; x < width_; ++x) image_[y * row_pixels + x] = Background(x, y);
      }
    }
    const std::uint32_t bar_width = std::min(kBarWidth, width_);
    // Number of positions where the bar fits. At width 1920 that is 1889, so image 300 puts the
    // bar at 2400 % 1889 = 511. A desktop no wider than the bar leaves one position, 0.
    const std::uint32_t travel = width_ - bar_width + 1;
    if (bar_x_) {
      for (std::uint32_t y = 0; y < height_; ++y) {
        for (std::uint32_t x = *bar_x_; x < *bar_x_ + bar_width; ++x) image_[y * row_pixels + x] = Background(x, y);
      }
    }
    const std::uint32_t bar_x = static_cast<std::uint32_t>((std::uint64_t{number} * kBarStep) % travel);
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::fill_n(&image_[y * row_pixels + bar_x], bar_width, kBarColour);
    }
    bar_x_ = bar_x;
    // Drawn last because the bar and the background repair both cross the stamp's rows.
    DrawStamp(number);
    return DesktopImage{reinterpret_cast<const std::uint8_t*>(image_.data()), row_pixels * 4, width_, height_};
  }

  void DrawStamp(std::uint32_t number) {
    const std::uint32_t block = SyntheticDesktop::StampBlockSize(width_);
    const std::uint32_t rows = std::min(block, height_);
    // The highest bit comes first, from the left. If the width cannot hold all 32 blocks, the
    // lowest bits are left out.
    for (std::uint32_t bit = 0; bit < kStampBits && (bit + 1) * block <= width_; ++bit) {
      const bool one = (number >> (kStampBits - 1 - bit)) & 1u;
      for (std::uint32_t y = 0; y < rows; ++y) {
        std::fill_n(&image_[std::size_t{y} * width_ + bit * block], block, one ? kStampOne : kStampZero);
      }
    }
  }

  std::shared_ptr<SyntheticDesktop> desktop_;
  std::uint64_t generation_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool acquired_once_ = false;
  std::uint64_t seen_presents_ = 0;
  std::uint64_t seen_pointer_ = 0;
  std::uint64_t seen_shape_ = 0;
  std::uint32_t frame_number_ = 0;
  PointerShapeInfo pending_shape_;
  std::vector<std::uint8_t> pending_shape_bytes_;
  std::vector<std::uint32_t> image_;
  std::optional<std::uint32_t> bar_x_;
};

SyntheticDesktop::SyntheticDesktop(const Settings& settings)
    : settings_(settings), rate_epoch_(std::chrono::steady_clock::now()) {}

std::shared_ptr<SyntheticDesktop> SyntheticDesktop::Create(const Settings& settings) {
  // An empty desktop would have no pixels to draw, so either size being zero gives no desktop.
  if (settings.width == 0 || settings.height == 0) return nullptr;
  return std::shared_ptr<SyntheticDesktop>(new SyntheticDesktop(settings));
}

std::unique_ptr<DesktopDuplication> SyntheticDesktop::Duplicate() {
  return std::make_unique<SyntheticDuplication>(shared_from_this());
}

// Adds manual presents, the scheduled count kept from earlier rates and the whole images due since
// the rate was set. At 30 per second, 1.05 s gives 31, the newest at about 1.033 s. The caller
// holds the lock.
std::uint64_t SyntheticDesktop::PresentedBy(SteadyTime now, SteadyTime* newest) const {
  std::uint64_t scheduled = scheduled_base_;
  SteadyTime scheduled_newest{};
  if (settings_.present_rate > 0 && now > rate_epoch_) {
    const double elapsed = std::chrono::duration<double>(now - rate_epoch_).count();
    const auto count = static_cast<std::uint64_t>(std::floor(elapsed * settings_.present_rate));
    scheduled += count;
    scheduled_newest = rate_epoch_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(count / settings_.present_rate));
  }
  if (newest != nullptr) *newest = std::max(scheduled_newest, last_manual_present_);
  return manual_presents_ + scheduled;
}

std::optional<SyntheticDesktop::SteadyTime> SyntheticDesktop::NextScheduledPresent(SteadyTime now) const {
  if (settings_.present_rate <= 0) return std::nullopt;
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - rate_epoch_).count());
  // First image time strictly after now: at 10 per second and 0.25 s elapsed, floor(2.5) + 1 = 3
  // gives 0.3 s.
  const double next = (std::floor(elapsed * settings_.present_rate) + 1) / settings_.present_rate;
  return rate_epoch_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(next));
}

void SyntheticDesktop::Present(std::uint32_t count) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    manual_presents_ += count;
    last_manual_present_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void SyntheticDesktop::SetPresentRate(double images_per_second) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    const SteadyTime now = std::chrono::steady_clock::now();
    // Fixes the scheduled count under the old rate, so it must run before the epoch and rate
    // change. Manual presents are subtracted because PresentedBy adds them again: a total of 65
    // with 5 manual leaves 60.
    scheduled_base_ = PresentedBy(now, nullptr) - manual_presents_;
    rate_epoch_ = now;
    settings_.present_rate = std::max(0.0, images_per_second);
  }
  changed_.notify_all();
}

void SyntheticDesktop::InjectTimeouts(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  // Adds to what is left and wakes nobody; an acquire already waiting sees it at its next wake.
  injected_timeouts_ += count;
}

void SyntheticDesktop::LoseAccess() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++generation_;
  }
  changed_.notify_all();
}

void SyntheticDesktop::SetSize(std::uint32_t width, std::uint32_t height) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    settings_.width = width;
    settings_.height = height;
    // Existing duplications keep their old size and report lost access; the next Duplicate call
    // picks up the new one.
    ++generation_;
  }
  changed_.notify_all();
}

void SyntheticDesktop::MovePointer(std::int32_t x, std::int32_t y, bool visible) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pointer_ = PointerPosition{x, y, visible};
    // A serial marks the change, so a move to the same place is still reported.
    ++pointer_serial_;
    pointer_time_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void SyntheticDesktop::SetPointerShape(const PointerShapeInfo& info, std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    shape_ = info;
    shape_bytes_ = std::move(bytes);
    // Empty bytes raise the serial too, but acquires do not report an empty shape.
    ++shape_serial_;
  }
  changed_.notify_all();
}

std::uint64_t SyntheticDesktop::ImagesPresented() {
  std::lock_guard<std::mutex> guard(lock_);
  return PresentedBy(std::chrono::steady_clock::now(), nullptr);
}

std::uint32_t SyntheticDesktop::StampBlockSize(std::uint32_t width) {
  // Width 1920 gives 60, capped at 16; width 320 gives 10; below 32 the block is 1 pixel.
  return std::clamp<std::uint32_t>(width / kStampBits, 1, kMaxStampBlock);
}

std::optional<std::uint32_t> SyntheticDesktop::ReadFrameStamp(const DesktopImage& image) {
  const std::uint32_t block = StampBlockSize(image.width);
  // The image must hold the full stamp, so widths under 32 are refused.
  if (image.pixels == nullptr || image.width < block * kStampBits || image.height < block) return std::nullopt;
  std::uint32_t number = 0;
  const std::uint8_t* row = image.pixels + std::size_t{block / 2} * image.row_bytes;
  for (std::uint32_t bit = 0; bit < kStampBits; ++bit) {
    // Samples the centre of each block, away from its edges. With 16-pixel blocks that is row 8
    // and columns 8, 24, 40 and so on.
    const std::uint8_t* pixel = row + (std::size_t{bit} * block + block / 2) * 4;
    const unsigned brightness = unsigned{pixel[0]} + pixel[1] + pixel[2];
    // White sums to 765 and black to 0, so 384 splits them in the middle. Bits shift in highest
    // first, matching DrawStamp.
    number = (number << 1) | (brightness > 3 * 128 ? 1u : 0u);
  }
  return number;
}

}  // namespace Zephorama::platform
