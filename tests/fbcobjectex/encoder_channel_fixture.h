#pragma once
// An encoder channel over a shared grab texture of known colours, with a
// frame sink that keeps a copy of every frame the channel delivers. Tests
// drive frames one by one through the channel's per-frame call (its pacer
// stays paused unless a test starts it); the channel's clock moves on by one
// frame period before each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GameProxy/FBCObjectEx/DesktopMutilpleEncoderObject.h"
#include "GameProxy/FBCObjectEx/EncodedFrameSink.h"
#include "common/Clock.h"
#include "tests/encoder_runtime/zenc_recording/RecordingControl.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/shared_texture_table.h"
#include "platform/shared_library.h"

namespace fbc_test {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

struct Bgr {
  std::uint8_t b, g, r;
};

struct DeliveredFrame {
  zg::EncodedFrameInfo info;
  std::vector<std::uint8_t> bytes;
};

class FrameCollector {
 public:
  static void OnFrame(void* user, const zg::EncodedFrameInfo& info) {
    auto* self = static_cast<FrameCollector*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->frames_.push_back(DeliveredFrame{info, std::vector<std::uint8_t>(self->sink->buffer.begin(),
                                                                           self->sink->buffer.begin() + info.size)});
  }
  std::vector<DeliveredFrame> Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.size();
  }
  zg::EncodedFrameSink* sink = nullptr;

 private:
  std::mutex lock_;
  std::vector<DeliveredFrame> frames_;
};

// A texture whose left half has one colour and right half another.
inline std::shared_ptr<zp::CpuTexture> TwoColourTexture(std::uint32_t w, std::uint32_t h, Bgr left, Bgr right) {
  auto texture = zp::CpuTexture::Create({w, h});
  texture->Write([&](std::uint8_t* p, std::size_t row) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const Bgr c = x < w / 2 ? left : right;
        std::uint8_t* px = p + y * row + x * 4;
        px[0] = c.b;
        px[1] = c.g;
        px[2] = c.r;
        px[3] = 255;
      }
    }
  });
  return texture;
}

inline zg::EncoderChannelCfg ChannelCfg(std::int32_t codec, std::int32_t w, std::int32_t h) {
  zg::EncoderChannelCfg cfg;
  cfg.eEncType = codec;
  cfg.width = w;
  cfg.height = h;
  cfg.maxWidth = w;
  cfg.maxHeight = h;
  cfg.fps = 30;
  cfg.bitrateKbps = 800;
  cfg.maxBitrateKbps = 1000;
  cfg.gop = 0;
  return cfg;
}

inline zg::EncoderPtr MakeChannel(const zg::DesktopEncoderOptions& options) {
  return zg::EncoderPtr(new zg::CDesktopMutilpleEncoderObject(options));
}

class EncoderChannelFixture : public ::testing::Test {
 protected:
  static constexpr Bgr kLeft{40, 180, 60};
  static constexpr Bgr kRight{200, 30, 120};
  static constexpr std::uint32_t kGrabWidth = 128;
  static constexpr std::uint32_t kGrabHeight = 96;

  void SetUp() override {
    grab_texture = TwoColourTexture(kGrabWidth, kGrabHeight, kLeft, kRight);
    grab.texture_index = 0;
    grab.shared_handles[0] = zp::SharedTextureTable::Instance().Share(*grab_texture);
    grab.width = kGrabWidth;
    grab.height = kGrabHeight;
    sink.user = &collector;
    sink.callback = &FrameCollector::OnFrame;
    sink.buffer.resize(16);  // frames grow it
    collector.sink = &sink;
    options.runtime_path = ZEB_ENCODER_RUNTIME_PATH;
    options.clock = &clock;
  }
  void TearDown() override {
    channel.reset();
    zp::SharedTextureTable::Instance().Close(grab.shared_handles[0]);
  }

  // The channel's per-frame call, as its pacer makes it, one frame period
  // (of the channel's current rate) after the previous one.
  int Frame() {
    const std::int64_t fps = std::max(channel->GetFps(), 1);
    ++frames_driven_;
    const std::int64_t due_ms = frames_driven_ * 1000 / fps;
    clock.Advance(std::chrono::milliseconds(due_ms - clock_ms_));
    clock_ms_ = due_ms;
    return static_cast<zg::CDesktopMutilpleEncoderObject&>(*channel).Encode_OneFrame();
  }
  int Open(const zg::EncoderChannelCfg& cfg) {
    frames_driven_ = clock_ms_ = 0;
    channel = MakeChannel(options);
    return channel->Init(&grab, 1, &cfg, &sink);
  }

  std::shared_ptr<zp::CpuTexture> grab_texture;
  zg::GrabInfo grab;
  zg::EncodedFrameSink sink;
  FrameCollector collector;
  zg::DesktopEncoderOptions options;
  zg::ManualClock clock;
  zg::EncoderPtr channel;

 private:
  std::int64_t frames_driven_ = 0;
  std::int64_t clock_ms_ = 0;
};

// The recording runtime's journal (the same library instance the channel loads).
class RecordingRuntime {
 public:
  RecordingRuntime() : library_(zp::SharedLibrary::Load(ZEB_ENCODER_RECORDING_PATH)) {
    auto get = reinterpret_cast<zenc::RecordingControlFn>(library_->Symbol(zenc::kRecordingControlExport));
    control_ = get();
    control_->Reset();
  }
  zenc::IRecordingControl& operator*() { return *control_; }
  zenc::IRecordingControl* operator->() { return control_; }
  std::vector<std::string> Matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& call : control_->Calls()) {
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }

 private:
  std::optional<zp::SharedLibrary> library_;
  zenc::IRecordingControl* control_ = nullptr;
};

}  // namespace fbc_test
