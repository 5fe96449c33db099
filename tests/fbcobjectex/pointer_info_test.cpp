// The pointer record both grabbers keep: a frame's pointer place, moved to
// the grabber's coordinates, and its shape read into a buffer that only grows.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "GameProxy/FBCObjectEx/PointerInfo.h"
#include "tests/doubles/synthetic_desktop.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

// Gives the tests a desktop that produces no pictures by itself, so a frame is pending only after
// a test moves the pointer, sets a shape or presents.
class PointerInfoTest : public ::testing::Test {
 protected:
  PointerInfoTest() {
    zp::SyntheticDesktop::Settings settings;
    settings.width = 320;
    settings.height = 240;
    settings.present_rate = 0;
    settings.initial_image = false;
    desktop = zp::SyntheticDesktop::Create(settings);
    duplication = desktop->Duplicate();
  }

  // The zero timeout means the change must be made before this call. A failed expectation does not
  // stop the test, so the info is returned even then.
  zp::DuplicationFrameInfo NextFrame() {
    const zp::AcquiredFrame frame = duplication->AcquireNextFrame(0ms);
    EXPECT_EQ(frame.result, zp::AcquireResult::kFrame);
    return frame.info;
  }

  std::shared_ptr<zp::SyntheticDesktop> desktop;
  std::unique_ptr<zp::DesktopDuplication> duplication;
  zg::PointerInfo pointer;
};

TEST_F(PointerInfoTest, APlaceIsMovedByTheOffsetAndAFrameWithoutPointerChangesNothing) {
  desktop->MovePointer(12, 34, true);
  // The offset is added to the desktop place: 12 + 100 = 112 and 34 - 4 = 30.
  ASSERT_EQ(pointer.Take(NextFrame(), 100, -4, *duplication), zg::PointerInfo::Update::kTaken);
  EXPECT_EQ(pointer.x, 112);
  EXPECT_EQ(pointer.y, 30);
  EXPECT_TRUE(pointer.visible);
  EXPECT_EQ(pointer.buffer_size, 0u);

  desktop->Present();
  // A mouse update time of 0 marks a frame without pointer news. The offset passed below is 0, so
  // recomputing the place would turn x into 12; 112 shows that it was left alone.
  const zp::DuplicationFrameInfo image_only = NextFrame();
  ASSERT_EQ(image_only.last_mouse_update_time_us, 0);
  ASSERT_EQ(pointer.Take(image_only, 0, 0, *duplication), zg::PointerInfo::Update::kTaken);
  EXPECT_EQ(pointer.x, 112);
  EXPECT_TRUE(pointer.visible);
}

TEST_F(PointerInfoTest, ShapesAreReadIntoABufferThatOnlyGrows) {
  // Two rows of 8 bytes make the 16 bytes that the buffer must hold.
  desktop->SetPointerShape(zp::PointerShapeInfo{zp::kPointerColor, 2, 2, 8, 1, 1}, std::vector<std::uint8_t>(16, 0xAB));
  ASSERT_EQ(pointer.Take(NextFrame(), 0, 0, *duplication), zg::PointerInfo::Update::kTaken);
  ASSERT_EQ(pointer.buffer_size, 16u);
  EXPECT_EQ(pointer.shape_info.pitch, 8u);
  EXPECT_EQ(pointer.shape_buffer[15], 0xAB);

  desktop->SetPointerShape(zp::PointerShapeInfo{zp::kPointerColor, 1, 1, 4, 0, 0}, std::vector<std::uint8_t>(4, 0x11));
  ASSERT_EQ(pointer.Take(NextFrame(), 0, 0, *duplication), zg::PointerInfo::Update::kTaken);
  // The smaller shape needs 4 bytes but the size stays 16: buffer_size is the capacity, and the
  // extent of the current shape has to be taken from shape_info.
  EXPECT_EQ(pointer.buffer_size, 16u);
  EXPECT_EQ(pointer.shape_info.pitch, 4u);
  EXPECT_EQ(pointer.shape_buffer[0], 0x11);

  // A shape announced but not to be read keeps the buffer; the grabber decides.
  const std::unique_ptr<zp::DesktopDuplication> without_shape = desktop->Duplicate();
  // This info is built by hand and passed with a duplication that has acquired no frame, so there
  // is no shape to read although 4 bytes are announced.
  zp::DuplicationFrameInfo announced;
  announced.last_mouse_update_time_us = 1;
  announced.pointer_shape_buffer_size = 4;
  EXPECT_EQ(pointer.Take(announced, 0, 0, *without_shape), zg::PointerInfo::Update::kNoShape);
  EXPECT_EQ(pointer.buffer_size, 16u);
  EXPECT_NE(pointer.shape_buffer, nullptr);
}

}  // namespace
