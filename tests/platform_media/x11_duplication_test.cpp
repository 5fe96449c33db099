// Duplication of an X11 root window against a private Xvfb server: a window
// of known colour is captured, an unchanged screen times out, a pointer move
// alone is reported without image, and a new screen size ends the
// duplication; pictures painted between two images are counted. Deferred
// reads put the image into a texture (straight into one in shared memory)
// and let the server go of a texture's segment when the texture goes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/desktop_duplication.h"
#include "platform/media/x11_duplication.h"
#include "platform/media/xrandr_display.h"
#include "support/sysv_segments.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

constexpr unsigned long kOrange = 0xFF8000;
constexpr unsigned long kTeal = 0x008080;

std::uint32_t RgbAt(const zp::DesktopImage& image, std::uint32_t x, std::uint32_t y) {
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, image.pixels + y * image.row_bytes + x * 4, 4);
  return pixel & 0xFFFFFF;
}

class X11DuplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(server.Start("640x480x24").empty());
    painter = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(painter, nullptr);
    duplication = zp::X11Duplication::Open(server.Display());
    ASSERT_NE(duplication, nullptr);
  }
  void TearDown() override {
    duplication.reset();
    if (painter) XCloseDisplay(painter);
  }

  Window ShowWindow(unsigned long colour) {
    const Window window = XCreateSimpleWindow(painter, DefaultRootWindow(painter), 100, 50, 200, 100, 0, 0, colour);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(painter, window, CWOverrideRedirect, &attributes);
    XMapRaised(painter, window);
    XSync(painter, False);
    return window;
  }

  // Acquires (bounded) until an image shows `colour` inside the window.
  bool ImageShows(unsigned long colour) {
    for (int i = 0; i < 40; ++i) {
      const zp::AcquiredFrame frame = duplication->AcquireNextFrame(100ms);
      if (frame.result != zp::AcquireResult::kFrame && frame.result != zp::AcquireResult::kTimeout) return false;
      if (frame.info.last_present_time_us != 0 && RgbAt(frame.image, 150, 80) == colour) return true;
    }
    return false;
  }

  // Acquires (bounded) until a frame brings a new image.
  zp::AcquiredFrame NextImage() {
    zp::AcquiredFrame frame;
    for (int i = 0; i < 40; ++i) {
      frame = duplication->AcquireNextFrame(100ms);
      if (frame.result != zp::AcquireResult::kTimeout && frame.result != zp::AcquireResult::kFrame) break;
      if (frame.info.last_present_time_us != 0) break;
    }
    return frame;
  }

  // The root window's picture as the server gives it to a plain XGetImage,
  // without the padding byte.
  std::vector<std::uint32_t> ServerPicture() {
    const Window root = DefaultRootWindow(painter);
    XImage* image = XGetImage(painter, root, 0, 0, 640, 480, AllPlanes, ZPixmap);
    std::vector<std::uint32_t> picture;
    if (image == nullptr) return picture;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) picture.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return picture;
  }

  // Acquires (bounded) until a wait passes without change.
  bool Settles() {
    for (int i = 0; i < 20; ++i) {
      if (duplication->AcquireNextFrame(60ms).result == zp::AcquireResult::kTimeout) return true;
    }
    return false;
  }

  zeb_test::XvfbServer server;
  ::Display* painter = nullptr;
  std::unique_ptr<zp::X11Duplication> duplication;
};

TEST_F(X11DuplicationTest, CapturesAWindowOfKnownColourAndItsRepaint) {
  EXPECT_EQ(duplication->Description().width, 640u);
  EXPECT_EQ(duplication->Description().height, 480u);
  const zp::AcquiredFrame first = duplication->AcquireNextFrame(100ms);
  ASSERT_EQ(first.result, zp::AcquireResult::kFrame);  // a new duplication delivers the screen once
  ASSERT_NE(first.info.last_present_time_us, 0);
  EXPECT_EQ(first.image.width, 640u);
  EXPECT_GE(first.image.row_bytes, 640u * 4);

  const Window window = ShowWindow(kOrange);
  ASSERT_TRUE(ImageShows(kOrange));
  ASSERT_TRUE(Settles());

  XSetWindowBackground(painter, window, kTeal);
  XClearWindow(painter, window);
  XSync(painter, False);
  ASSERT_TRUE(ImageShows(kTeal));
}

// A game that paints three pictures (each with several drawing requests)
// while the capture takes none: the next image counts three accumulated
// pictures, two of them lost; one picture counts one.
TEST_F(X11DuplicationTest, PicturesPaintedBetweenTwoImagesAreCounted) {
  const Window window = ShowWindow(kOrange);
  ASSERT_TRUE(ImageShows(kOrange));
  ASSERT_TRUE(Settles());
  const GC gc = XCreateGC(painter, window, 0, nullptr);
  const auto paint = [&](unsigned long colour) {
    XSetForeground(painter, gc, colour);
    for (int band = 0; band < 5; ++band) XFillRectangle(painter, window, gc, 0, band * 20, 200, 20);
    XSync(painter, False);
  };
  for (const unsigned long colour : {kTeal, kOrange, kTeal}) {
    paint(colour);
    std::this_thread::sleep_for(30ms);
  }
  const zp::AcquiredFrame three = duplication->AcquireNextFrame(100ms);
  ASSERT_EQ(three.result, zp::AcquireResult::kFrame);
  EXPECT_EQ(three.info.accumulated_frames, 3u);
  EXPECT_EQ(RgbAt(three.image, 150, 80), kTeal);
  ASSERT_TRUE(Settles());

  paint(kOrange);
  const zp::AcquiredFrame one = duplication->AcquireNextFrame(100ms);
  ASSERT_EQ(one.result, zp::AcquireResult::kFrame);
  EXPECT_EQ(one.info.accumulated_frames, 1u);
  XFreeGC(painter, gc);
}

TEST_F(X11DuplicationTest, APointerMoveAloneIsReportedWithoutImageAndWithItsShape) {
  zp::AcquiredFrame first = duplication->AcquireNextFrame(100ms);
  ASSERT_EQ(first.result, zp::AcquireResult::kFrame);
  ASSERT_GT(first.info.pointer_shape_buffer_size, 0u);
  std::vector<std::uint8_t> buffer(first.info.pointer_shape_buffer_size);
  const auto shape = duplication->GetFramePointerShape(buffer.data(), buffer.size());
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->type, static_cast<std::uint32_t>(zp::kPointerColor));
  EXPECT_EQ(std::size_t{shape->pitch} * shape->height, buffer.size());
  ASSERT_TRUE(Settles());

  XWarpPointer(painter, None, DefaultRootWindow(painter), 0, 0, 0, 0, 300, 200);
  XSync(painter, False);
  zp::AcquiredFrame moved;
  for (int i = 0; i < 10 && moved.result != zp::AcquireResult::kFrame; ++i) {
    moved = duplication->AcquireNextFrame(100ms);
  }
  ASSERT_EQ(moved.result, zp::AcquireResult::kFrame);
  EXPECT_NE(moved.info.last_mouse_update_time_us, 0);
  EXPECT_EQ(moved.info.pointer_position.x, 300 - shape->hot_x);
  EXPECT_EQ(moved.info.pointer_position.y, 200 - shape->hot_y);
  EXPECT_TRUE(moved.info.pointer_position.visible);
}

std::vector<std::uint32_t> TexturePicture(const zp::CpuTexture& texture) {
  std::vector<std::uint32_t> picture;
  texture.Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
    for (std::uint32_t y = 0; y < texture.Desc().height; ++y) {
      for (std::uint32_t x = 0; x < texture.Desc().width; ++x) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, pixels + y * row_bytes + x * 4, 4);
        picture.push_back(pixel & 0xFFFFFF);
      }
    }
  });
  return picture;
}

// Deferred, a new frame gives the image's size alone; the read then puts the
// screen as the server has it into the texture, wherever its pixels live,
// with the overlay drawn over it within the same write.
TEST_F(X11DuplicationTest, ADeferredImageIsReadIntoTheTextureAsTheServerHasIt) {
  ASSERT_EQ(duplication->DeferImageReads(), zp::ImageReads::kIntoTexture);
  const Window window = ShowWindow(kOrange);
  const struct {
    zp::TexturePlacement placement;
    unsigned long colour;
    bool shared;
  } cases[] = {{zp::TexturePlacement::kSharedMemory, kTeal, true},
               {zp::TexturePlacement::kProcessMemory, kOrange, false},
               {zp::TexturePlacement::kSharedMemory, kTeal, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared ? "shared memory" : "process memory");
    XSetWindowBackground(painter, window, c.colour);
    XClearWindow(painter, window);
    XSync(painter, False);
    const zp::AcquiredFrame frame = NextImage();
    ASSERT_EQ(frame.result, zp::AcquireResult::kFrame);
    ASSERT_NE(frame.info.last_present_time_us, 0);
    EXPECT_EQ(frame.image.pixels, nullptr);
    ASSERT_EQ(frame.image.width, 640u);
    ASSERT_EQ(frame.image.height, 480u);

    const auto texture = zp::CpuTexture::Create({640, 480}, c.placement);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->SharedMemoryId().has_value(), c.shared);
    const auto mark_corner = [](std::uint8_t* pixels, std::size_t) { std::memset(pixels, 0x5A, 4); };
    ASSERT_EQ(duplication->ReadImageInto(frame, texture, mark_corner), zp::ImageReadResult::kRead);
    EXPECT_NE(texture->ContentStamp(), 0u);
    std::vector<std::uint32_t> expected = ServerPicture();
    ASSERT_EQ(expected.size(), 640u * 480u);
    EXPECT_EQ(expected[80 * 640 + 150], c.colour);
    expected[0] = 0x5A5A5A;  // the overlay's mark
    EXPECT_TRUE(TexturePicture(*texture) == expected);
  }
}

TEST_F(X11DuplicationTest, ATextureOfAnotherSizeIsRefused) {
  ASSERT_EQ(duplication->DeferImageReads(), zp::ImageReads::kIntoTexture);
  const zp::AcquiredFrame frame = NextImage();
  ASSERT_EQ(frame.result, zp::AcquireResult::kFrame);
  const auto small = zp::CpuTexture::Create({320, 240}, zp::TexturePlacement::kSharedMemory);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(duplication->ReadImageInto(frame, small, nullptr), zp::ImageReadResult::kSizeMismatch);
  EXPECT_EQ(duplication->ReadImageInto(frame, nullptr, nullptr), zp::ImageReadResult::kSizeMismatch);
  EXPECT_EQ(small->ContentStamp(), 0u);
  // The server never took the refused texture's segment.
  EXPECT_EQ(zeb_test::SysVSegmentsOf().at(*small->SharedMemoryId()).attachments, 1);
}

// The server keeps a texture's segment attached from one read to the next,
// lets it go when another texture takes its place, when the texture is gone
// or when the duplication closes; no segment outlives its last user.
TEST_F(X11DuplicationTest, TheServerLetsGoOfATexturesSegmentWhenTheTextureGoes) {
  ASSERT_EQ(duplication->DeferImageReads(), zp::ImageReads::kIntoTexture);
  const auto before = zeb_test::SysVSegmentsOf();
  const Window window = ShowWindow(kOrange);
  const auto attachments = [](const std::shared_ptr<zp::CpuTexture>& texture) {
    const auto segments = zeb_test::SysVSegmentsOf();
    const auto found = segments.find(*texture->SharedMemoryId());
    return found == segments.end() ? 0 : found->second.attachments;
  };
  const auto read_into = [&](const std::shared_ptr<zp::CpuTexture>& texture, unsigned long colour) {
    XSetWindowBackground(painter, window, colour);
    XClearWindow(painter, window);
    XSync(painter, False);
    const zp::AcquiredFrame frame = NextImage();
    if (frame.result != zp::AcquireResult::kFrame) return false;
    if (duplication->ReadImageInto(frame, texture, nullptr) != zp::ImageReadResult::kRead) return false;
    return TexturePicture(*texture)[80 * 640 + 150] == colour;
  };

  auto first = zp::CpuTexture::Create({640, 480}, zp::TexturePlacement::kSharedMemory);
  ASSERT_NE(first, nullptr);
  const int first_id = *first->SharedMemoryId();
  EXPECT_EQ(attachments(first), 1);
  ASSERT_TRUE(read_into(first, kTeal));
  EXPECT_EQ(attachments(first), 2) << "this process and the server";
  ASSERT_TRUE(read_into(first, kOrange));
  EXPECT_EQ(attachments(first), 2) << "attached once";

  // A texture in its place (a recreated one): the first one's is let go.
  auto second = zp::CpuTexture::Create({640, 480}, zp::TexturePlacement::kSharedMemory);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(read_into(second, kTeal));
  EXPECT_EQ(attachments(second), 2);
  EXPECT_EQ(attachments(first), 1);
  first.reset();
  EXPECT_EQ(zeb_test::SysVSegmentsOf().count(first_id), 0u);

  // The texture dropped: the next acquire lets its segment go.
  const int second_id = *second->SharedMemoryId();
  second.reset();
  EXPECT_EQ(zeb_test::SysVSegmentsOf().count(second_id), 1u) << "the server still has it";
  duplication->AcquireNextFrame(10ms);
  EXPECT_EQ(zeb_test::SysVSegmentsOf().count(second_id), 0u);

  // The duplication closed while its texture lives on.
  auto third = zp::CpuTexture::Create({640, 480}, zp::TexturePlacement::kSharedMemory);
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(read_into(third, kOrange));
  EXPECT_EQ(attachments(third), 2);
  duplication.reset();
  EXPECT_EQ(attachments(third), 1);
  third.reset();
  auto after = zeb_test::SysVSegmentsOf();
  // Only the duplication's own segment is gone besides.
  EXPECT_EQ(after.size() + 1, before.size());
  for (const auto& [id, segment] : after) EXPECT_EQ(before.count(id), 1u) << id;
}

TEST_F(X11DuplicationTest, ANewScreenSizeEndsTheDuplication) {
  ASSERT_EQ(duplication->AcquireNextFrame(100ms).result, zp::AcquireResult::kFrame);
  ASSERT_TRUE(zeb_test::AddOutputModes(painter, {{320, 240}}));
  auto display = zp::XRandrDisplay::Open(server.Display());
  ASSERT_NE(display, nullptr);
  const std::string output = display->Devices().at(0).name;
  ASSERT_EQ(display->ChangeSize(output, {320, 240}), zp::DisplayChangeResult::kChanged);
  zp::AcquireResult result = zp::AcquireResult::kTimeout;
  for (int i = 0; i < 20 && result != zp::AcquireResult::kAccessLost; ++i) {
    result = duplication->AcquireNextFrame(100ms).result;
  }
  EXPECT_EQ(result, zp::AcquireResult::kAccessLost);

  duplication = zp::X11Duplication::Open(server.Display());
  ASSERT_NE(duplication, nullptr);
  const zp::AcquiredFrame frame = duplication->AcquireNextFrame(100ms);
  ASSERT_EQ(frame.result, zp::AcquireResult::kFrame);
  EXPECT_EQ(frame.image.width, 320u);
  EXPECT_EQ(frame.image.height, 240u);
}

// DISPLAY for the life of the object (none: unset).
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const char* display) {
    if (const char* saved = std::getenv("DISPLAY")) saved_ = saved;
    if (display != nullptr) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplay() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(X11DuplicationTest, TheChoiceTakesX11WhenTheDisplayOpens) {
  ScopedDisplay display(server.Display().c_str());
  const zp::DuplicationOpening opening = zp::OpenDesktopDuplication();
  ASSERT_NE(opening.duplication, nullptr);
  EXPECT_EQ(opening.duplication->BackendName(), "x11");
}

// Never a stand-in: no display, a display that does not answer and one that
// lacks an extension each give no duplication and say why.
TEST(DesktopDuplicationChoice, NothingButTheConfiguredDisplayAndTheReasonWhenItFails) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer without_damage;
  const std::string lacking = without_damage.Start("320x240x24", {"-extension", "DAMAGE"});
  ASSERT_FALSE(lacking.empty());
  const struct {
    const char* display;
    std::string failure;
  } cases[] = {{nullptr, "no X display is configured (DISPLAY is not set)"},
               {":987654", "X display :987654: cannot be opened (no X server answers)"},
               {lacking.c_str(), "X display " + lacking + ": lacks the DAMAGE extension"}};
  for (const auto& c : cases) {
    ScopedDisplay display(c.display);
    const zp::DuplicationOpening opening = zp::OpenDesktopDuplication();
    EXPECT_EQ(opening.duplication, nullptr) << c.failure;
    EXPECT_EQ(opening.failure, c.failure);
  }
}

}  // namespace
