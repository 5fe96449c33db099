/*
 * Drives CGameCursor with a scripted cursor source, so each test decides which handle, shape and
 * position the next poll sees. The fixture registers a callback that stores every report in a
 * list, and the tests compare that list with what should have been sent. Most tests step the code
 * with PollOnce() on their own thread, which makes the number of reports and shape reads exact;
 * the last two run the real poll thread. Pictures are checked by decoding the reported PNG back to
 * pixels, so the encoding is covered as well as the fields around it.
 */
#include "GameProxy/FBCObjectEx/CGameCursor.h"

#include <gtest/gtest.h>
#include <lodepng.h>

#include <mutex>

#include "tests/doubles/scripted_cursor_source.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace Zephorama::GAMESERVER {
namespace {

using Mouse = Q9::PROTOCOLS::DeviceStatusMouse;
using platform::CursorFrame;
using platform::CursorShape;
using platform::CursorState;

struct Pixel {
  std::uint8_t r, g, b, a;
  bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// The hot spot's y is one more than its x, so a report that swaps the two axes fails the
// comparison. With hot = 4 the spot is (4, 5).
CursorFrame SolidFrame(std::int32_t width, std::int32_t height, Pixel color, std::int32_t hot = 1) {
  CursorFrame frame;
  frame.width = width;
  frame.height = height;
  frame.hot_x = hot;
  frame.hot_y = hot + 1;
  for (std::int32_t i = 0; i < width * height; ++i) frame.rgba.insert(frame.rgba.end(), {color.r, color.g, color.b, color.a});
  return frame;
}

CursorShape Shape(const std::string& name, std::vector<CursorFrame> frames, std::uint32_t rate = 0) {
  CursorShape shape;
  shape.name = name;
  shape.frames = std::move(frames);
  shape.rate = rate;
  return shape;
}

struct DecodedPng {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgba;
  Pixel At(unsigned x, unsigned y) const {
    // Rows follow each other without padding, four bytes a pixel. At(7, 15) in an 8 × 16 picture
    // starts at byte (15 * 8 + 7) * 4 = 508, the last pixel of 512 bytes. x and y must lie inside
    // the picture.
    const unsigned char* p = &rgba[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

DecodedPng Decode(const std::string& png) {
  DecodedPng out;
  const std::vector<unsigned char> bytes(png.begin(), png.end());
  // lodepng returns 0 on success and by default delivers 8-bit RGBA, which is the layout At()
  // relies on.
  EXPECT_EQ(lodepng::decode(out.rgba, out.width, out.height, bytes), 0u);
  return out;
}

class GameCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zeb_test::RuntimeLogPath();
    cursor_.SetCursorSource(source_);
    DeviceStatusReportFn report;
    // The callback runs on whichever thread polls or asks for a report, so the list is guarded by
    // lock_. Each report is copied into the list.
    report.report = [this](Q9::PROTOCOLS::DeviceStatusInfo& info) {
      std::lock_guard<std::mutex> hold(lock_);
      reports_.push_back(info);
    };
    cursor_.Initialize(report);
  }
  // Returns a copy, so a test can look through the reports without holding the lock while the poll
  // thread may still append.
  std::vector<Q9::PROTOCOLS::DeviceStatusInfo> Reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }
  // Only changes what the source will answer. Nothing is reported until the next poll or request
  // reads it.
  void Show(std::uint64_t handle, bool showing = true, std::int32_t x = 0, std::int32_t y = 0) {
    source_->SetState(CursorState{showing, x, y, handle});
  }

  std::shared_ptr<platform::ScriptedCursorSource> source_ = std::make_shared<platform::ScriptedCursorSource>();
  CGameCursor cursor_;
  std::mutex lock_;
  std::vector<Q9::PROTOCOLS::DeviceStatusInfo> reports_;
};

TEST_F(GameCursorTest, HiddenCursorIsReportedOnceThenStaysQuiet) {
  source_->SetShape(7, Shape("left_ptr", {SolidFrame(4, 4, {0, 0, 0, 255})}));
  Show(7, false);
  // The first poll sees a new handle and reports it as hidden; the other four find the same handle
  // and visibility and add nothing.
  for (int i = 0; i < 5; ++i) cursor_.PollOnce();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << "the handle change only";
  EXPECT_FALSE(reports[0].show_or_hide());
  EXPECT_EQ(reports[0].device_type(), Q9::PROTOCOLS::MOUSE);
  EXPECT_FALSE(cursor_.IsCursorShown());
}

// Movement alone is never reported; showing the cursor again reports its
// position in 4096ths of the screen.
TEST_F(GameCursorTest, ShowingReportsScaledPositionAndMovingDoesNot) {
  source_->SetShape(7, Shape("left_ptr", {SolidFrame(4, 4, {0, 0, 0, 255})}));
  Show(7, true, 10, 10);
  cursor_.PollOnce();
  Show(7, true, 500, 500);
  cursor_.PollOnce();
  // The second poll differs from the first only in position, so the count stays at one.
  ASSERT_EQ(Reports().size(), 1u);
  Show(7, false, 500, 500);
  cursor_.PollOnce();
  struct Case {
    std::int32_t x, y, nx, ny;
  };
  // The expected values fit a 1920 × 1080 screen with the fraction dropped: 960 * 4096 / 1920 =
  // 2048, and 1919 * 4096 / 1920 = 4093.87 becomes 4093.
  for (const Case& c : {Case{960, 540, 2048, 2048}, Case{1919, 1079, 4093, 4092}, Case{0, 0, 0, 0}}) {
    // A position is sent when the cursor goes from hidden to shown, so each case has to hide it
    // first. Without this poll the second and third cases would be plain movement and
    // Reports().back() would be stale.
    Show(7, false, c.x, c.y);
    cursor_.PollOnce();
    Show(7, true, c.x, c.y);
    cursor_.PollOnce();
    const auto last = Reports().back();
    EXPECT_TRUE(last.show_or_hide());
    EXPECT_EQ(last.status_mouse().cursor_pos().x(), c.nx);
    EXPECT_EQ(last.status_mouse().cursor_pos().y(), c.ny);
  }
  EXPECT_FALSE(Reports()[1].show_or_hide()) << "hiding is reported too";
  EXPECT_FALSE(Reports()[1].status_mouse().has_cursor_pos());
}

// With no screen size there is nothing to divide by, so the raw coordinates are passed through.
TEST_F(GameCursorTest, ZeroScreenSizeLeavesThePositionUnscaled) {
  source_->SetScreen({0, 0});
  source_->SetShape(7, Shape("", {SolidFrame(4, 4, {0, 0, 0, 255})}));
  Show(7, true, 123, 45);
  cursor_.PollOnce();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].status_mouse().cursor_pos().x(), 123);
  EXPECT_EQ(Reports()[0].status_mouse().cursor_pos().y(), 45);
}

// A known shape name is turned into a fixed style number, while a name outside that table is
// reported as CURSOR_CUSTOM. The picture is sent in either case.
TEST_F(GameCursorTest, StandardCursorCarriesItsStyleAndPngFrames) {
  source_->SetShape(3, Shape("xterm", {SolidFrame(8, 16, {10, 20, 30, 200}, 4)}));
  source_->SetShape(4, Shape("my-game-cursor", {SolidFrame(2, 2, {1, 2, 3, 255})}));
  Show(3);
  cursor_.PollOnce();
  Show(4);
  cursor_.PollOnce();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  const Mouse& ibeam = reports[0].status_mouse();
  EXPECT_EQ(ibeam.cursor_style(), 32513);
  EXPECT_EQ(ibeam.cursor_width(), 8u);
  EXPECT_EQ(ibeam.cursor_height(), 16u);
  EXPECT_EQ(ibeam.icon_cursor_hot_spot().x(), 4);
  EXPECT_EQ(ibeam.icon_cursor_hot_spot().y(), 5);
  ASSERT_EQ(ibeam.game_cursor_data().cursor_frames_size(), 1);
  EXPECT_EQ(ibeam.game_cursor_data().frame_rate(), 512u) << "a still cursor";
  const DecodedPng png = Decode(ibeam.game_cursor_data().cursor_frames(0).frame_data());
  EXPECT_EQ(png.width, 8u);
  EXPECT_EQ(png.height, 16u);
  // The far corner shows that the whole picture was encoded, and the alpha of 200 that partial
  // transparency and the colours beside it survive unchanged.
  EXPECT_EQ(png.At(7, 15), (Pixel{10, 20, 30, 200}));
  EXPECT_EQ(reports[1].status_mouse().cursor_style(), Mouse::CURSOR_CUSTOM);
}

// Each frame has its own colour and hot spot, so frames that are reordered, repeated or given
// another frame's hot spot are noticed. The shape's rate of 5 is expected as a frame rate of 80.
TEST_F(GameCursorTest, AnimatedCursorReportsOneFramePerStep) {
  source_->SetShape(9, Shape("watch", {SolidFrame(4, 4, {255, 0, 0, 255}, 0), SolidFrame(4, 4, {0, 255, 0, 255}, 1),
                                       SolidFrame(4, 4, {0, 0, 255, 255}, 2)},
                             5));
  Show(9);
  cursor_.PollOnce();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& data = reports[0].status_mouse().game_cursor_data();
  EXPECT_EQ(data.frame_rate(), 80u);
  ASSERT_EQ(data.cursor_frames_size(), 3);
  const Pixel colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (int step = 0; step < 3; ++step) {
    EXPECT_EQ(data.cursor_frames(step).step_frame(), static_cast<std::uint32_t>(step));
    EXPECT_EQ(data.cursor_frames(step).cursor_hot_spot().x(), step);
    EXPECT_EQ(Decode(data.cursor_frames(step).frame_data()).At(0, 0), colours[step]);
  }
}

// A 32 × 64 monochrome mask: the AND half above the XOR half.
CursorFrame MonochromeFrame(std::size_t mask_bytes = 4 * 64) {
  CursorFrame frame;
  frame.monochrome = true;
  frame.width = 32;
  frame.mask_height = 64;
  frame.mask_row_bytes = 4;
  frame.mask.assign(4 * 64, 0);
  // Row 0: pixel 0 AND 0 XOR 0, pixel 1 AND 0 XOR 1, pixel 2 AND 1 XOR 0, pixel 3 AND 1 XOR 1.
  frame.mask[0] = 0b0011'0000;
  // The XOR half starts after 32 rows of 4 bytes, at byte 128. The highest bit is the leftmost
  // pixel, so 0101 sets pixels 1 and 3; with 0011 in the AND half, the first four pixels cover all
  // four bit pairs.
  frame.mask[4 * 32] = 0b0101'0000;
  // Cuts the data only after the bits are set and leaves mask_height at 64, so a smaller
  // mask_bytes gives a mask that contradicts its declared size.
  frame.mask.resize(mask_bytes);
  return frame;
}

TEST_F(GameCursorTest, MonochromeMaskBecomesHalfHeightPng) {
  source_->SetShape(11, Shape("", {MonochromeFrame()}));
  Show(11);
  cursor_.PollOnce();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const Mouse& mouse = reports[0].status_mouse();
  EXPECT_TRUE(reports[0].show_or_hide());
  EXPECT_EQ(mouse.cursor_width(), 32u);
  EXPECT_EQ(mouse.cursor_height(), 32u);
  const DecodedPng png = Decode(mouse.game_cursor_data().cursor_frames(0).frame_data());
  EXPECT_EQ(png.width, 32u);
  EXPECT_EQ(png.height, 32u);
  EXPECT_EQ(png.At(0, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(png.At(1, 0), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(png.At(2, 0), (Pixel{0, 0, 0, 0}));
  // AND 1 XOR 1 means inverting the screen beneath, which a PNG can't express; such pixels are
  // expected as opaque black.
  EXPECT_EQ(png.At(3, 0), (Pixel{0, 0, 0, 255}));
}

// A mask shorter than its declared size (a failed shape read) is never
// drawn: the cursor counts as hidden, is not cached and is tried again.
TEST_F(GameCursorTest, TruncatedMaskIsRefusedNotDrawn) {
  // 160 bytes hold the full AND half but only 8 of the 32 XOR rows.
  source_->SetShape(12, Shape("", {MonochromeFrame(4 * 40)}));
  Show(12);
  cursor_.PollOnce();
  cursor_.PollOnce();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(Reports()[0].show_or_hide());
  EXPECT_FALSE(cursor_.IsCursorShown());
  EXPECT_EQ(cursor_.CachedCursors(), 0u);
  EXPECT_EQ(source_->ShapeReads(), 2);
}

TEST_F(GameCursorTest, FullyTransparentFramesAndMissingShapesHideTheCursor) {
  CursorFrame blank = MonochromeFrame();
  std::fill(blank.mask.begin(), blank.mask.begin() + 4 * 32, 0xff);  // AND 1 XOR 0 everywhere
  // Clears the XOR bits the helper set for pixels 1 and 3; with those left in, the frame would not
  // be fully transparent.
  std::fill(blank.mask.begin() + 4 * 32, blank.mask.end(), 0x00);
  source_->SetShape(13, Shape("", {blank}));
  Show(13);
  cursor_.PollOnce();
  Show(14);  // no shape known for this handle
  cursor_.PollOnce();
  const auto reports = Reports();
  // Both polls end in a hidden cursor, yet each brings a new handle, and a handle change is
  // reported by itself.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].show_or_hide());
  EXPECT_FALSE(reports[1].show_or_hide());
}

// The cache holds at most 31 pictures; the next one evicts the smallest
// handle, which must then be read again.
TEST_F(GameCursorTest, CacheEvictsTheSmallestHandleBeyondItsLimit) {
  for (std::uint64_t handle = 1; handle <= 32; ++handle) {
    source_->SetShape(handle, Shape("", {SolidFrame(2, 2, {1, 1, 1, 255})}));
    Show(handle);
    cursor_.PollOnce();
  }
  EXPECT_EQ(cursor_.CachedCursors(), 31u);
  // Storing handle 32 pushed out handle 1, so 2 to 32 remain. The count taken here is the baseline
  // for the reads below.
  const int reads = source_->ShapeReads();
  Show(32);
  cursor_.PollOnce();
  // Handle 2 is now the smallest one kept, so it would be the first to go missing if one entry too
  // many were evicted.
  Show(2);
  cursor_.PollOnce();
  EXPECT_EQ(source_->ShapeReads(), reads) << "cached handles are not read again";
  Show(1);
  cursor_.PollOnce();
  EXPECT_EQ(source_->ShapeReads(), reads + 1) << "the smallest handle was evicted";
}

TEST_F(GameCursorTest, QueryFailureCountsAsNoCursor) {
  source_->SetShape(7, Shape("", {SolidFrame(2, 2, {1, 1, 1, 255})}));
  Show(7);
  cursor_.PollOnce();
  // The handle and shape stay set in the source; only the query fails, which must be enough to
  // report the cursor as hidden.
  source_->SetQueryFails(true);
  cursor_.PollOnce();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].show_or_hide());
}

// Unlike a poll, a request reports even when nothing has changed, and it needs no earlier poll to
// load the shape. For a hidden cursor the report carries no mouse status at all.
TEST_F(GameCursorTest, ReportCurrentCursorAlwaysReports) {
  source_->SetShape(7, Shape("hand2", {SolidFrame(2, 2, {1, 1, 1, 255})}));
  Show(7, true, 960, 540);
  cursor_.ReportCurrentCursor();
  cursor_.ReportCurrentCursor();
  Show(7, false);
  cursor_.ReportCurrentCursor();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].status_mouse().cursor_style(), 32649);
  EXPECT_EQ(reports[1].status_mouse().cursor_pos().x(), 2048);
  EXPECT_FALSE(reports[2].show_or_hide());
  EXPECT_FALSE(reports[2].has_status_mouse());
}

TEST_F(GameCursorTest, StartAndStopOnlyOnceEach) {
  EXPECT_FALSE(cursor_.Stop()) << "not started";
  source_->SetShape(7, Shape("", {SolidFrame(2, 2, {1, 1, 1, 255})}));
  ASSERT_TRUE(cursor_.Start());
  EXPECT_FALSE(cursor_.Start());
  Show(7);
  // The poll thread runs at its own pace, so the test waits for the report instead of expecting it
  // at once.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return Reports().size() == 1; }));
  EXPECT_TRUE(cursor_.Stop());
  EXPECT_FALSE(cursor_.Stop());
  EXPECT_TRUE(cursor_.Start()) << "a new thread after a stop";
  EXPECT_TRUE(cursor_.Stop());
}

// The poll thread and on-request reports run at the same time without
// tearing the cache (run under the sanitizers).
TEST_F(GameCursorTest, PollThreadAndRequestsShareTheCache) {
  for (std::uint64_t handle = 1; handle <= 40; ++handle) {
    source_->SetShape(handle, Shape("", {SolidFrame(2, 2, {1, 1, 1, 255})}));
  }
  ASSERT_TRUE(cursor_.Start());
  std::thread changer([&] {
    // Going round 40 handles, more than the 31 the cache holds, keeps evictions happening while
    // both threads use it. Every third step hides the cursor, so the hidden path is mixed in.
    for (std::uint64_t i = 0; i < 200; ++i) Show(1 + i % 40, i % 3 != 0);
  });
  for (int i = 0; i < 200; ++i) cursor_.ReportCurrentCursor();
  changer.join();
  // The callback uses lock_ and reports_, which are destroyed before cursor_, so the thread has to
  // end within the test.
  cursor_.Stop();
  // Which handles were seen depends on thread timing, so only the upper limit can be checked.
  EXPECT_LE(cursor_.CachedCursors(), 31u);
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
