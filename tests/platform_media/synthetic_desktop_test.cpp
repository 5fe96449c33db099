// The synthetic desktop: what its duplications report for presents, pointer
// changes and injected faults, and the frame stamp read back from images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/media/desktop_duplication.h"
#include "tests/doubles/synthetic_desktop.h"

namespace {

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

// Makes changes on a synthetic desktop and checks what the next acquire reports. This helper turns
// timed presents off and by default leaves out the initial image, so nothing is pending until a
// test causes it and the counts start from a known state. A test opens a duplication, changes the
// desktop and then acquires, often with a zero wait because the change is already there. Only the
// last test lets the desktop present at its own rate.
std::shared_ptr<zp::SyntheticDesktop> ManualDesktop(bool initial_image = false) {
  zp::SyntheticDesktop::Settings settings;
  settings.width = 640;
  settings.height = 360;
  settings.present_rate = 0;
  settings.initial_image = initial_image;
  return zp::SyntheticDesktop::Create(settings);
}

TEST(SyntheticDesktop, WithoutPresentsEveryAcquireTimesOutAfterItsWait) {
  auto desktop = ManualDesktop();
  auto duplication = desktop->Duplicate();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(duplication->AcquireNextFrame(30ms).result, zp::AcquireResult::kTimeout);
  // Only the lower bound is checked, since scheduling can lengthen a wait. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(SyntheticDesktop, PresentsAccumulateIntoOneImageStampedWithItsNumber) {
  auto desktop = ManualDesktop();
  auto duplication = desktop->Duplicate();
  // Three presents without an acquire between them give one frame: the count is 3 and the image
  // carries the newest number, also 3.
  desktop->Present(3);
  const zp::AcquiredFrame frame = duplication->AcquireNextFrame(0ms);
  ASSERT_EQ(frame.result, zp::AcquireResult::kFrame);
  EXPECT_EQ(frame.info.accumulated_frames, 3u);
  EXPECT_NE(frame.info.last_present_time_us, 0);
  // A time of zero means that this kind of change is not part of the frame.
  EXPECT_EQ(frame.info.last_mouse_update_time_us, 0);
  EXPECT_EQ(frame.image.width, 640u);
  EXPECT_EQ(frame.image.row_bytes, 640u * 4);
  EXPECT_EQ(zp::SyntheticDesktop::ReadFrameStamp(frame.image), 3u);

  desktop->Present();
  const zp::AcquiredFrame next = duplication->AcquireNextFrame(0ms);
  // The count starts again after each acquired image while the stamp runs on, hence 1 beside 4.
  EXPECT_EQ(next.info.accumulated_frames, 1u);
  EXPECT_EQ(zp::SyntheticDesktop::ReadFrameStamp(next.image), 4u);
}

TEST(SyntheticDesktop, TheStampSurvivesSmallDistortionsAndRejectsTinyImages) {
  auto desktop = ManualDesktop();
  auto duplication = desktop->Duplicate();
  // One call advances the stamp by the whole count. The number mixes set and clear bits, so a bit
  // misread in either direction would show.
  desktop->Present(0x5A5A5);
  const zp::AcquiredFrame frame = duplication->AcquireNextFrame(0ms);
  std::vector<std::uint8_t> copy(frame.image.pixels, frame.image.pixels + frame.image.row_bytes * frame.image.height);
  // Dark bytes rise and the others fall by 40, so nothing leaves the byte range: 0 becomes 40, 40
  // becomes 80, 41 becomes 1 and 255 becomes 215.
  for (std::uint8_t& byte : copy) byte = static_cast<std::uint8_t>(byte > 40 ? byte - 40 : byte + 40);
  zp::DesktopImage distorted = frame.image;
  // The copy has the same layout as the original, so the width and row_bytes taken from the frame
  // still describe it.
  distorted.pixels = copy.data();
  EXPECT_EQ(zp::SyntheticDesktop::ReadFrameStamp(distorted), 0x5A5A5u);
  zp::DesktopImage tiny = frame.image;
  // The pixels stay valid and undistorted; the width alone must make the reader give no number.
  tiny.width = 16;
  EXPECT_FALSE(zp::SyntheticDesktop::ReadFrameStamp(tiny).has_value());
}

TEST(SyntheticDesktop, APointerChangeAloneIsAFrameWithoutImage) {
  auto desktop = ManualDesktop();
  auto duplication = desktop->Duplicate();
  desktop->MovePointer(12, 34, true);
  zp::AcquiredFrame frame = duplication->AcquireNextFrame(0ms);
  ASSERT_EQ(frame.result, zp::AcquireResult::kFrame);
  EXPECT_EQ(frame.info.last_present_time_us, 0);
  EXPECT_NE(frame.info.last_mouse_update_time_us, 0);
  EXPECT_EQ(frame.info.pointer_position.x, 12);
  EXPECT_TRUE(frame.info.pointer_position.visible);
  EXPECT_EQ(frame.info.pointer_shape_buffer_size, 0u);

  // The pitch of 8 is two pixels of 4 bytes; two such rows make the 16 bytes passed below.
  const zp::PointerShapeInfo info{zp::kPointerColor, 2, 2, 8, 1, 1};
  desktop->SetPointerShape(info, std::vector<std::uint8_t>(16, 0xAB));
  frame = duplication->AcquireNextFrame(0ms);
  EXPECT_EQ(frame.info.pointer_shape_buffer_size, 16u);
  std::uint8_t small[8];
  // Eight bytes cannot hold the shape. The refusal must not use it up, because the second call
  // with a large enough buffer still expects it.
  EXPECT_FALSE(duplication->GetFramePointerShape(small, sizeof small));
  std::uint8_t buffer[16] = {};
  const auto shape = duplication->GetFramePointerShape(buffer, sizeof buffer);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->pitch, 8u);
  EXPECT_EQ(buffer[15], 0xAB);
  // Both pointer changes have been delivered, so nothing is pending any more.
  EXPECT_EQ(duplication->AcquireNextFrame(0ms).result, zp::AcquireResult::kTimeout);
}

TEST(SyntheticDesktop, InjectedTimeoutsComeBeforePendingImages) {
  auto desktop = ManualDesktop();
  auto duplication = desktop->Duplicate();
  desktop->Present();
  desktop->InjectTimeouts(2);
  // Each injected time-out uses up one acquire although an image is waiting. The image is kept and
  // comes with the third call.
  EXPECT_EQ(duplication->AcquireNextFrame(1s).result, zp::AcquireResult::kTimeout);
  EXPECT_EQ(duplication->AcquireNextFrame(1s).result, zp::AcquireResult::kTimeout);
  EXPECT_EQ(duplication->AcquireNextFrame(0ms).result, zp::AcquireResult::kFrame);
}

TEST(SyntheticDesktop, SizeChangeAndAccessLossEndOpenDuplications) {
  auto desktop = ManualDesktop(true);
  auto old_duplication = desktop->Duplicate();
  // Taking the initial image first shows that the duplication worked before the size change.
  EXPECT_EQ(old_duplication->AcquireNextFrame(0ms).result, zp::AcquireResult::kFrame);  // the initial image
  desktop->SetSize(320, 240);
  EXPECT_EQ(old_duplication->AcquireNextFrame(1s).result, zp::AcquireResult::kAccessLost);
  // The loss is lasting: a further acquire on the same object reports it again, and only a new
  // duplication goes on.
  EXPECT_EQ(old_duplication->AcquireNextFrame(0ms).result, zp::AcquireResult::kAccessLost);

  auto duplication = desktop->Duplicate();
  EXPECT_EQ(duplication->Description().width, 320u);
  // Nothing is presented after the size change, yet the new duplication starts with an image of
  // the new size, counted as one.
  const zp::AcquiredFrame frame = duplication->AcquireNextFrame(0ms);
  ASSERT_EQ(frame.result, zp::AcquireResult::kFrame);
  EXPECT_EQ(frame.image.height, 240u);
  EXPECT_EQ(frame.info.accumulated_frames, 1u);

  desktop->LoseAccess();
  EXPECT_EQ(duplication->AcquireNextFrame(0ms).result, zp::AcquireResult::kAccessLost);
}

TEST(SyntheticDesktop, APresentRateWakesTheWaitingAcquire) {
  zp::SyntheticDesktop::Settings settings;
  settings.width = 640;
  settings.height = 360;
  settings.present_rate = 200;
  // Without an initial image, the frames counted below have to come from timed presents.
  settings.initial_image = false;
  auto desktop = zp::SyntheticDesktop::Create(settings);
  auto duplication = desktop->Duplicate();
  // A present comes every 5 ms: each wait ends long before its limit, which
  // only a busy machine's scheduling could approach.
  int frames = 0;
  for (int i = 0; i < 10; ++i) {
    if (duplication->AcquireNextFrame(5s).result == zp::AcquireResult::kFrame) ++frames;
  }
  EXPECT_EQ(frames, 10);
  desktop->SetPresentRate(0);
  duplication->AcquireNextFrame(0ms);  // a present due at the change
  // At the old rate four presents would fall into these 20 ms, so a time-out shows that they have
  // stopped.
  EXPECT_EQ(duplication->AcquireNextFrame(20ms).result, zp::AcquireResult::kTimeout);
}

}  // namespace
