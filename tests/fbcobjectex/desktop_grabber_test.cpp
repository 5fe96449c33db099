// The desktop grabber over a synthetic desktop: what it hands to the encode
// manager, when it rebuilds, how it counts, and that a reader of the grab
// texture never sees a half-written picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"
#include "platform/media/shared_texture_table.h"
#include "tests/doubles/synthetic_desktop.h"
#include "support/grab_recording_manager.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace np = NUX::PROTOCOLS;
using namespace std::chrono_literals;
using zeb_test::WaitUntil;

// Keeps the render reports and ignores channel replies and encoded video, which these tests don't
// use. Reports arrive on the capture thread while the test thread reads, hence the lock and the
// copies.
class RecordingOwner : public zg::IFBCMediaOwner {
 public:
  // A report with when it came and how many pictures were delivered by then.
  struct Seen {
    np::RenderStatus status;
    std::chrono::steady_clock::time_point at;
    std::uint64_t delivered = 0;
  };

  void ReportChannelReply(np::SetVideoStreamChannel_R&) override {}
  void ReportEncodedVideo(np::EncodedVideoStream&) override {}
  std::string ElementaryStreamPath() override { return {}; }
  void ReportRenderStatus(np::RenderStatus& status) override {
    // Sampled before the lock is taken, so the callback never runs with lock_ held. Without a
    // callback the count is 0.
    const std::uint64_t delivered = delivered_ ? delivered_() : 0;
    std::lock_guard<std::mutex> guard(lock_);
    reports_.push_back({status, std::chrono::steady_clock::now(), delivered});
  }
  std::vector<np::RenderStatus> Reports() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<np::RenderStatus> statuses;
    for (const Seen& seen : reports_) statuses.push_back(seen.status);
    return statuses;
  }
  std::vector<Seen> Seens() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  // Read on the capture thread as each report arrives.
  void CountDeliveredWith(std::function<std::uint64_t()> delivered) { delivered_ = std::move(delivered); }

 private:
  std::function<std::uint64_t()> delivered_;
  std::mutex lock_;
  std::vector<Seen> reports_;
};

std::vector<std::uint32_t> ColourShape(std::uint32_t size, std::uint32_t colour) {
  return std::vector<std::uint32_t>(std::size_t{size} * size, colour);
}

std::vector<std::uint8_t> Bytes(const std::vector<std::uint32_t>& pixels) {
  std::vector<std::uint8_t> bytes(pixels.size() * 4);
  std::memcpy(bytes.data(), pixels.data(), bytes.size());
  return bytes;
}

zp::PointerShapeInfo ColourInfo(std::uint32_t size) {
  return zp::PointerShapeInfo{zp::kPointerColor, size, size, size * 4, 0, 0};
}

// The pixel is copied out inside the callback, using the row length the texture passes in and not
// one computed from the width.
std::uint32_t PixelAt(const zp::CpuTexture& texture, std::uint32_t x, std::uint32_t y) {
  std::uint32_t value = 0;
  texture.Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
    std::memcpy(&value, pixels + y * row_bytes + x * 4, 4);
  });
  return value;
}

// Reads back the frame number the synthetic desktop draws into its pictures. The result is empty
// when no stamp can be read.
std::optional<std::uint32_t> StampOf(const zp::CpuTexture& texture) {
  std::optional<std::uint32_t> stamp;
  texture.Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
    stamp = zp::SyntheticDesktop::ReadFrameStamp(
        zp::DesktopImage{pixels, row_bytes, texture.Desc().width, texture.Desc().height});
  });
  return stamp;
}

// Runs a real grabber between a synthetic desktop and a recording manager. A test makes the
// desktop, starts the grabber, acts on the desktop, then waits for what arrives at the manager or
// the owner.
class DesktopGrabberTest : public ::testing::Test {
 protected:
  // A desktop that presents only when told to.
  void MakeDesktop(bool initial_image, double rate = 0, std::uint32_t width = 640, std::uint32_t height = 360) {
    zp::SyntheticDesktop::Settings settings;
    settings.width = width;
    settings.height = height;
    // A rate of 0 leaves presenting to the test. With an initial image the first hand-over happens
    // without any call to Present.
    settings.present_rate = rate;
    settings.initial_image = initial_image;
    desktop = zp::SyntheticDesktop::Create(settings);
  }

  zg::CDesktopGrabObjectEx2::Options FastOptions() {
    zg::CDesktopGrabObjectEx2::Options options;
    // Called at the first opening and again at each rebuild, while the test thread may be reading
    // the records, so the list has a lock and the counter and switch are atomic.
    options.open_duplication = [this]() -> std::unique_ptr<zp::DesktopDuplication> {
      {
        std::lock_guard<std::mutex> guard(open_times_lock);
        open_times.push_back(std::chrono::steady_clock::now());
      }
      // Counted after the time is stored. Once a test sees opens at a number, the list holds at
      // least that many times.
      ++opens;
      // A null result is how a test makes opening fail without touching the desktop.
      if (!duplication_opens) return nullptr;
      return desktop->Duplicate();
    };
    // Short times keep the tests quick: an idle grabber comes round every 10 ms and reports about
    // ten times a second.
    options.acquire_timeout = 10ms;
    options.report_interval = 100ms;
    options.capture_thread_nice.reset();
    return options;
  }

  // The order matters: the status and its owner are in place before Init, and the manager is set
  // before Start, so that the first picture already finds a receiver.
  void StartGrabber(zg::CDesktopGrabObjectEx2::Options options) {
    status.SetOwner(&owner);
    grabber = std::make_unique<zg::CDesktopGrabObjectEx2>(std::move(options));
    grabber->SetGlobalStatus(&status);
    ASSERT_TRUE(grabber->InitGrabObject());
    grabber->SetEncodeManager(&manager);
    ASSERT_TRUE(grabber->Start());
  }

  void TearDown() override {
    // Ends the capture thread while all the members it uses still exist. Tests that stop the
    // grabber themselves cause a second Stop here.
    if (grabber) grabber->Stop();
  }

  std::shared_ptr<zp::SyntheticDesktop> desktop;
  std::atomic<int> opens{0};
  std::mutex open_times_lock;
  std::vector<std::chrono::steady_clock::time_point> open_times;
  std::atomic<bool> duplication_opens{true};
  zg::CFBCGlobalStatus status;
  RecordingOwner owner;
  zeb_test::GrabRecordingManager manager;
  // Declared last and so destroyed first: its opening callback reaches back into the fixture.
  std::unique_ptr<zg::CDesktopGrabObjectEx2> grabber;
};

TEST_F(DesktopGrabberTest, AStaticDesktopOnlyTimesOutAndReportsZeroFps) {
  MakeDesktop(false);
  StartGrabber(FastOptions());
  // Two reports prove that the grabber keeps reporting while each acquire runs into its timeout.
  ASSERT_TRUE(WaitUntil([&] { return owner.Reports().size() >= 2; }));
  grabber->Stop();
  for (const np::RenderStatus& report : owner.Reports()) {
    EXPECT_EQ(report.fps(), 0u);
    // The size is sent even though no picture has come yet, as an explicit 0 and not as a missing
    // field.
    EXPECT_TRUE(report.has_render_width());
    EXPECT_EQ(report.render_width(), 0u);
  }
  EXPECT_EQ(manager.Count(), 0u);
  // The run state stays 0 until a picture is handed over. The next test sees it turn to 1 with the
  // first one.
  EXPECT_EQ(status.GetRunState(), 0);
  EXPECT_EQ(grabber->LastGrabInfo().texture_index, -1);
  EXPECT_EQ(grabber->GetCounters().rebuild_attempts, 0u);
}

TEST_F(DesktopGrabberTest, TheFirstFrameCreatesBothSharedTexturesAndHandsThemOver) {
  MakeDesktop(false);
  StartGrabber(FastOptions());
  // Starting alone creates nothing to hand over: the textures come with the first picture, whose
  // size they take.
  EXPECT_EQ(grabber->LastGrabInfo().texture_index, -1);
  desktop->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  const zg::GrabInfo grab = manager.Grabs().front();
  EXPECT_EQ(grab.texture_index, 0);
  EXPECT_EQ(grab.width, 640u);
  EXPECT_EQ(grab.height, 360u);
  EXPECT_NE(grab.shared_handles[0], 0u);
  EXPECT_NE(grab.shared_handles[1], 0u);
  EXPECT_NE(grab.shared_handles[0], grab.shared_handles[1]);
  EXPECT_EQ(status.GetRunState(), 1);

  // The handles are opened through the shared table, the way a reader outside the grabber would
  // reach the textures. Only the first one carries the picture.
  const auto picture = zp::SharedTextureTable::Instance().Open(grab.shared_handles[0]);
  const auto second = zp::SharedTextureTable::Instance().Open(grab.shared_handles[1]);
  ASSERT_TRUE(picture && second);
  EXPECT_EQ(picture->Desc(), (zp::TextureDesc{640, 360}));
  EXPECT_EQ(second->Desc(), (zp::TextureDesc{640, 360}));
  EXPECT_EQ(StampOf(*picture), 1u);
  EXPECT_EQ(second->ContentStamp(), 0u);  // created, never written
}

TEST_F(DesktopGrabberTest, AccessLossRebuildsAndHandsOverNewHandles) {
  MakeDesktop(true);
  StartGrabber(FastOptions());
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  const zg::GrabInfo before = manager.Grabs().front();

  desktop->LoseAccess();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  const zg::GrabInfo after = manager.Grabs().back();
  // One opening at the start and one for the rebuild: the first attempt succeeded, so nothing was
  // retried.
  EXPECT_EQ(opens.load(), 2);
  EXPECT_GE(manager.supported_asks.load(), 1);
  EXPECT_EQ(grabber->GetCounters().rebuild_attempts, 1u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(after.shared_handles[i], 0u);
    EXPECT_NE(after.shared_handles[i], before.shared_handles[i]);
    // The old handles no longer open anything, so a reader that keeps one gets null and not a
    // texture that has stopped changing.
    EXPECT_EQ(zp::SharedTextureTable::Instance().Open(before.shared_handles[i]), nullptr) << i;
  }
}

TEST_F(DesktopGrabberTest, ASizeChangeGivesTexturesOfTheNewSize) {
  MakeDesktop(true);
  StartGrabber(FastOptions());
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  // Changing the size is enough to bring a second hand-over, without a call to Present.
  desktop->SetSize(320, 200);
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  const zg::GrabInfo grab = manager.Grabs().back();
  EXPECT_EQ(grab.width, 320u);
  EXPECT_EQ(grab.height, 200u);
  const auto picture = zp::SharedTextureTable::Instance().Open(grab.shared_handles[0]);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->Desc(), (zp::TextureDesc{320, 200}));
  EXPECT_TRUE(StampOf(*picture).has_value());
}

TEST_F(DesktopGrabberTest, ThePointerIsDrawnAndItsShapeBufferOnlyGrows) {
  MakeDesktop(false);
  // Set before the start, so the very first pointer shape is fetched. The flag is off otherwise,
  // as the test after this one relies on.
  status.SetDrawCursor(1);
  StartGrabber(FastOptions());
  desktop->SetPointerShape(ColourInfo(32), Bytes(ColourShape(32, 0xFF00FF00)));
  desktop->MovePointer(100, 120, true);
  // The buffer reaching 32 * 32 * 4 = 4096 bytes is the sign that the capture thread has taken the
  // shape, before any picture exists.
  ASSERT_TRUE(WaitUntil([&] { return grabber->PointerBufferSize() == 32u * 32 * 4; }));
  // A pointer change alone hands no picture over.
  EXPECT_EQ(manager.Count(), 0u);

  desktop->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  const auto picture = zp::SharedTextureTable::Instance().Open(manager.Grabs().back().shared_handles[0]);
  ASSERT_TRUE(picture);
  EXPECT_EQ(PixelAt(*picture, 100, 120), 0xFF00FF00u);
  // The pointer covers 32 pixels from its corner, so columns 100 to 131 and rows 120 to 151. The
  // next check lies one pixel beyond on both axes.
  EXPECT_EQ(PixelAt(*picture, 131, 151), 0xFF00FF00u);
  EXPECT_NE(PixelAt(*picture, 132, 152), 0xFF00FF00u);

  desktop->SetPointerShape(ColourInfo(64), Bytes(ColourShape(64, 0xFFFF0000)));
  ASSERT_TRUE(WaitUntil([&] { return grabber->PointerBufferSize() == 64u * 64 * 4; }));
  // The smaller shape doesn't change the buffer size, so there is nothing to wait for there. The
  // next hand-over shows that it has arrived.
  desktop->SetPointerShape(ColourInfo(16), Bytes(ColourShape(16, 0xFF0000FF)));
  desktop->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  // The 16 x 16 shape needs only 1024 bytes, yet the buffer keeps the 16384 of the largest shape
  // so far.
  EXPECT_EQ(grabber->PointerBufferSize(), 64u * 64 * 4);
  EXPECT_EQ(PixelAt(*picture, 100, 120), 0xFF0000FFu);
  // Within both larger shapes but outside the 16 pixels from (100, 120): only the new size may be
  // drawn, not leftovers of the old one. The texture opened earlier still serves, as its size
  // hasn't changed.
  EXPECT_NE(PixelAt(*picture, 120, 140), 0xFF0000FFu);
}

TEST_F(DesktopGrabberTest, WithoutTheDrawCursorFlagThePointerIsNeitherFetchedNorDrawn) {
  MakeDesktop(false);
  StartGrabber(FastOptions());
  desktop->SetPointerShape(ColourInfo(32), Bytes(ColourShape(32, 0xFF00FF00)));
  desktop->MovePointer(100, 120, true);
  desktop->Present();
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  EXPECT_EQ(grabber->PointerBufferSize(), 0u);
  const auto picture = zp::SharedTextureTable::Instance().Open(manager.Grabs().back().shared_handles[0]);
  ASSERT_TRUE(picture);
  // This pixel would lie inside the pointer had it been drawn.
  EXPECT_NE(PixelAt(*picture, 110, 130), 0xFF00FF00u);
}

TEST_F(DesktopGrabberTest, ThreeAccumulatedFramesCountTwoAsLost) {
  ASSERT_FALSE(zeb_test::BigDataLogPath().empty());
  MakeDesktop(false);
  auto options = FastOptions();
  options.report_interval = 1ms;  // the next picture closes the window
  StartGrabber(std::move(options));
  // The three presents arrive as one acquired frame with a count of 3. One picture is delivered,
  // and the two it replaced are lost.
  desktop->Present(3);
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  EXPECT_EQ(grabber->GetCounters().delivered, 1u);
  EXPECT_EQ(grabber->GetCounters().lost, 2u);
  const auto picture = zp::SharedTextureTable::Instance().Open(manager.Grabs().back().shared_handles[0]);
  ASSERT_TRUE(picture);
  EXPECT_EQ(StampOf(*picture), 3u);  // the newest of the three

  // The capture record of the big-data log carries the loss. The window
  // closes only at a picture a report interval or more after its first one,
  // and the next picture may follow within a millisecond on a fast machine.
  std::this_thread::sleep_for(5ms);
  desktop->Present(1);
  Json::Value record;
  std::size_t records_seen = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // The log is read again on each try, since the record is written some time after the picture
    // that closes the window. Only the newest record is looked at, and its numbers are stored as
    // strings.
    const std::vector<Json::Value> records = zeb_test::BigDataRecordsWithIndex("capture");
    records_seen = records.size();
    if (records.empty()) return false;
    record = records.back();
    return record["system_lost"].asString() == "2";
  })) << records_seen << " capture records, the last: " << record.toStyledString() << " pictures grabbed "
      << manager.Count() << ", delivered " << grabber->GetCounters().delivered;
  ASSERT_TRUE(record["fps"].isString());
  EXPECT_FALSE(record["fps"].asString().empty());
  // The rate has to be a plain whole number: no sign, no decimal point and no unit.
  EXPECT_EQ(record["fps"].asString().find_first_not_of("0123456789"), std::string::npos) << record["fps"].asString();
}

TEST_F(DesktopGrabberTest, AFailingRebuildBacksOffAndLogsSeldom) {
  MakeDesktop(true);
  zeb_test::RuntimeLogDelta log;
  auto options = FastOptions();
  options.rebuild_log_interval = std::chrono::hours(1);  // one line, however slow the machine
  StartGrabber(std::move(options));
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  // Switched off before the access is lost, so that already the first rebuild attempt fails.
  duplication_opens = false;
  std::size_t first_failed = 0;
  {
    std::lock_guard<std::mutex> guard(open_times_lock);
    // The openings so far all succeeded, so their number is the index of the first failing one.
    first_failed = open_times.size();
  }
  desktop->LoseAccess();
  // Five failed attempts give the four pauses measured below.
  ASSERT_TRUE(WaitUntil([&] { return opens.load() >= static_cast<int>(first_failed) + 5; }));
  {
    // Each failed attempt waits twice as long as the one before: pauses of
    // at least 5, 10, 20 and 40 ms (a busy machine only lengthens them).
    std::lock_guard<std::mutex> guard(open_times_lock);
    auto pause = 5ms;
    // Compares each attempt with the next and doubles the least pause each round. Only lower
    // limits are checked, because a slow machine can stretch a pause but not shorten it.
    for (std::size_t i = first_failed; i + 1 < first_failed + 5; ++i, pause *= 2) {
      EXPECT_GE(open_times[i + 1] - open_times[i], pause) << "attempt " << i - first_failed;
    }
  }
  // Five attempts, yet one line: the interval of an hour holds back the others.
  EXPECT_EQ(log.Of("Begin Rebuild Grab"), 1u);

  // The grabber must still be trying after its failures and recover without being started again.
  duplication_opens = true;
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 2; }));
  EXPECT_EQ(log.Of("Grab Rebuild Succeed!"), 1u);
}

TEST_F(DesktopGrabberTest, StatisticsAreAPerSecondRateWithTheRealSize) {
  MakeDesktop(false, 100.0);
  auto options = FastOptions();
  options.report_interval = 250ms;
  // Notes the number of delivered pictures at the moment of each report, so the test can work out
  // the rate for itself.
  owner.CountDeliveredWith([this] { return grabber ? grabber->GetCounters().delivered : 0; });
  StartGrabber(std::move(options));
  // The first window includes the start, so the one between the second and third reports is
  // measured.
  ASSERT_TRUE(WaitUntil([&] { return owner.Reports().size() >= 3; }));
  // The rate of the window between two reports, whatever a busy machine made
  // of its length: the pictures delivered in it over its duration.
  const auto seen = owner.Seens();
  const double seconds = std::chrono::duration<double>(seen[2].at - seen[1].at).count();
  const double expected = static_cast<double>(seen[2].delivered - seen[1].delivered) / seconds;
  const np::RenderStatus report = seen[2].status;
  EXPECT_GT(report.fps(), 0u);
  // The allowance is a quarter plus 2, so at 100 pictures a second the report may be off by 27. A
  // bare count of the 250 ms window would be about 25 and fail.
  EXPECT_NEAR(report.fps(), expected, expected * 0.25 + 2) << "over " << seconds << " s";
  EXPECT_LE(report.fps(), 150u);
  EXPECT_EQ(report.render_width(), 640u);
  EXPECT_EQ(report.render_height(), 360u);
  EXPECT_FALSE(report.has_ts_start());
}

TEST_F(DesktopGrabberTest, AReaderOfTheGrabTextureNeverSeesAHalfWrittenPicture) {
  // A new picture every millisecond keeps the writer busy, so that reads are likely to fall into
  // the middle of a write.
  MakeDesktop(false, 1000.0, 1280, 720);
  StartGrabber(FastOptions());
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() >= 1; }));
  const auto picture = zp::SharedTextureTable::Instance().Open(manager.Grabs().front().shared_handles[0]);
  ASSERT_TRUE(picture);
  // The stamp is in the top row, the moving bar reaches the bottom row: the
  // bar's place at the bottom must belong to the stamp at the top.
  const auto deadline = std::chrono::steady_clock::now() + zeb_test::kPatience;
  while (std::chrono::steady_clock::now() < deadline && grabber->GetCounters().delivered < 30) {
    // Stamp and bar are read within one callback, so both come from the same look at the texture.
    // Two separate reads could see two different pictures.
    picture->Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
      const auto stamp = zp::SyntheticDesktop::ReadFrameStamp(zp::DesktopImage{pixels, row_bytes, 1280, 720});
      ASSERT_TRUE(stamp);
      // The bar moves 8 pixels per picture and wraps after 1280 - 32 + 1 = 1249 places. Stamp 200
      // gives 1600 % 1249 = 351. The product is taken in 64 bits so that a large stamp can't
      // overflow it.
      const std::uint32_t bar_x = static_cast<std::uint32_t>((std::uint64_t{*stamp} * 8) % (1280 - 32 + 1));
      std::uint32_t bottom = 0;
      // Takes the middle of the 32-pixel bar in the last row, well away from both its edges.
      std::memcpy(&bottom, pixels + 719 * row_bytes + (bar_x + 16) * 4, 4);
      ASSERT_EQ(bottom, 0xFFE0C040u) << "stamp " << *stamp;
    });
    // A failed ASSERT in the lambda leaves only the lambda, so the loop has to look for the
    // failure itself.
    if (HasFatalFailure()) break;
  }
  EXPECT_GE(grabber->GetCounters().delivered, 30u);
}

TEST_F(DesktopGrabberTest, RefusedSchedulingIsLoggedAndCaptureGoesOn) {
  MakeDesktop(true);
  zeb_test::RuntimeLogDelta log;
  auto options = FastOptions();
  options.capture_thread_cpu = 100000;  // no such processor
  StartGrabber(std::move(options));
  // The picture still arrives although the processor was refused: scheduling is a wish, not a
  // condition for capturing.
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 1; }));
  EXPECT_EQ(log.Of("capture thread is not pinned to processor 100000"), 1u);
}

// Images of a size given per acquire, without any access loss between them.
class ResizingDuplication : public zp::DesktopDuplication {
 public:
  explicit ResizingDuplication(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes)
      : sizes_(std::move(sizes)) {}
  zp::AcquiredFrame AcquireNextFrame(std::chrono::milliseconds timeout) override {
    // When the sizes are used up it behaves like a quiet desktop. Sleeping for the timeout keeps
    // the capture thread from spinning.
    if (next_ >= sizes_.size()) {
      std::this_thread::sleep_for(timeout);
      return zp::AcquiredFrame{zp::AcquireResult::kTimeout, {}, {}};
    }
    const auto [width, height] = sizes_[next_++];
    // The image handed out points into this buffer, so it stays valid only until the next acquire
    // refills it.
    pixels_.assign(std::size_t{width} * height * 4, 0x40);
    zp::AcquiredFrame frame;
    frame.result = zp::AcquireResult::kFrame;
    // One accumulated frame per image, so none of them counts as lost.
    frame.info.accumulated_frames = 1;
    frame.info.last_present_time_us = 1;
    frame.image = zp::DesktopImage{pixels_.data(), std::size_t{width} * 4, width, height};
    return frame;
  }
  void ReleaseFrame() override {}
  std::optional<zp::PointerShapeInfo> GetFramePointerShape(std::uint8_t*, std::size_t) override { return {}; }
  // Stays at 64 x 48 even when a smaller image is handed out. The grabber therefore has to take
  // the size from the image itself.
  zp::OutputDescription Description() const override { return {"resizing", 0, 0, 64, 48}; }
  std::string BackendName() const override { return "resizing"; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
  std::size_t next_ = 0;
  std::vector<std::uint8_t> pixels_;
};

TEST_F(DesktopGrabberTest, AnImageOfAnotherSizeWithoutRebuildRecreatesTheTextures) {
  zeb_test::RuntimeLogDelta log;
  auto options = FastOptions();
  options.open_duplication = [] {
    return std::make_unique<ResizingDuplication>(
        std::vector<std::pair<std::uint32_t, std::uint32_t>>{{64, 48}, {64, 48}, {32, 24}});
  };
  StartGrabber(std::move(options));
  ASSERT_TRUE(WaitUntil([&] { return manager.Count() == 3; }));
  const std::vector<zg::GrabInfo> grabs = manager.Grabs();
  // Two images of the same size share the textures, so the handles stay the same. The third one
  // replaces both.
  EXPECT_EQ(grabs[1].shared_handles, grabs[0].shared_handles);
  EXPECT_NE(grabs[2].shared_handles[0], grabs[1].shared_handles[0]);
  EXPECT_NE(grabs[2].shared_handles[1], grabs[1].shared_handles[1]);
  EXPECT_EQ(grabs[2].width, 32u);
  EXPECT_EQ(grabs[2].height, 24u);
  // The line gives the heights, 48 and 24.
  EXPECT_EQ(log.Of("pGrabTexture  Size Changed 48===>>24"), 2u);  // both textures
  EXPECT_EQ(grabber->GetCounters().rebuild_attempts, 0u);
}

TEST(DesktopGrabberSetup, StartWithoutStatusStartsNothingAndAFailedInitIsUsableAgain) {
  int opens = 0;
  zg::CDesktopGrabObjectEx2::Options options;
  options.open_duplication = [&]() -> std::unique_ptr<zp::DesktopDuplication> {
    ++opens;
    return nullptr;
  };
  // Built without a status and without calling Init, so Start has nothing to work with and must
  // refuse.
  zg::CDesktopGrabObjectEx2 grabber(options);
  EXPECT_FALSE(grabber.Start());
  EXPECT_FALSE(grabber.InitGrabObject());
  EXPECT_FALSE(grabber.InitGrabObject());
  // One opening for each Init: the failed first call doesn't block the second, and the refused
  // Start didn't try to open anything.
  EXPECT_EQ(opens, 2);
}

}  // namespace
