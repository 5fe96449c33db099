// The bit rate the encoder channel puts out against the order, for three
// pictures: a still desktop, moving colour bars, and colour noise over half
// the picture beside the bars. At 720p60 and 1080p60, H.264 and HEVC, with
// the order of a real stream (720p: 4000 kbit/s, at most 6000; 1080p: 8000,
// at most 12000; QP 20 to 40). Each run encodes three seconds of frames on
// the channel's own clock moved one frame period per frame, so the figures
// do not depend on the machine's speed; the time per frame is the channel's
// CPU cost. A table of the figures is printed after the usual output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GameProxy/FBCObjectEx/DesktopMutilpleEncoderObject.h"
#include "GameProxy/FBCObjectEx/EncodedFrameSink.h"
#include "common/Clock.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/shared_texture_table.h"
#include "bench/bench_pictures.h"

namespace {

using zeb_bench::Painter;
using zeb_bench::Picture;
using zeb_bench::PictureName;

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

// Both constants set the iteration count below, 60 * 3 = 180 frames per run. kFps is also the
// length in frames of the one-second window used for the largest-second figure.
constexpr int kFps = 60;
constexpr int kSeconds = 3;

std::int32_t OrderKbps(std::uint32_t height) { return height >= 1080 ? 8000 : 4000; }

// One row of the printed table. Rates are in kbit/s, and skipped is counted out of frames.
struct Figures {
  double kbps = 0;
  double largest_second_kbps = 0;
  double order_kbps = 0;
  double max_kbps = 0;
  int skipped = 0;
  int frames = 0;
};

// Filled by EncoderRate and read by main. The key is the row name, so running the same case again
// overwrites its row, and rows print in string order: "1080p60" comes before "720p60" within a
// codec.
std::map<std::string, Figures>& Table() {
  static std::map<std::string, Figures> table;
  return table;
}

std::string RowName(std::int32_t codec, std::uint32_t height, Picture picture) {
  return std::string(codec == zg::kCodecH264 ? "H.264" : "HEVC ") + " " + std::to_string(height) + "p60 " +
         PictureName(picture);
}

class FrameSizes {
 public:
  // The sink's user pointer must be a FrameSizes. Only the byte count is kept, and EncoderRate
  // picks it up right after the encode call.
  static void OnFrame(void* user, const zg::EncodedFrameInfo& info) {
    static_cast<FrameSizes*>(user)->last = info.size;
  }
  std::uint32_t last = 0;
};

void EncoderRate(benchmark::State& state, std::int32_t codec, Picture picture) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  auto capture = zp::CpuTexture::Create({width, height});
  Painter painter(picture);
  zg::GrabInfo grab;
  grab.shared_handles[0] = zp::SharedTextureTable::Instance().Share(*capture);
  grab.width = width;
  grab.height = height;
  FrameSizes sizes;
  zg::EncodedFrameSink sink;
  sink.user = &sizes;
  sink.callback = &FrameSizes::OnFrame;
  // The buffer gets its full capacity before Init receives the sink.
  sink.buffer.resize(zg::EncodedFrameSink::kCapacity);
  zg::ManualClock clock;
  zg::DesktopEncoderOptions options;
  options.runtime_path = ZEB_ENCODER_RUNTIME_PATH;
  options.clock = &clock;
  zg::EncoderChannelCfg cfg;
  cfg.eEncType = codec;
  cfg.width = cfg.maxWidth = static_cast<std::int32_t>(width);
  cfg.height = cfg.maxHeight = static_cast<std::int32_t>(height);
  cfg.fps = kFps;
  cfg.bitrateKbps = OrderKbps(height);
  // One and a half times the order in whole numbers: 4000 * 3 / 2 = 6000, and 8000 gives 12000.
  cfg.maxBitrateKbps = cfg.bitrateKbps * 3 / 2;
  cfg.gop = 0;
  cfg.minQP = {20, 20, 20};
  cfg.maxQP = {40, 40, 40};
  zg::EncoderPtr channel(new zg::CDesktopMutilpleEncoderObject(options));
  // Init reports success as 1. On failure the share is closed here because the return skips the
  // close further down, and no row enters the table.
  if (channel->Init(&grab, 1, &cfg, &sink) != 1) {
    state.SkipWithError("the channel did not open");
    zp::SharedTextureTable::Instance().Close(grab.shared_handles[0]);
    return;
  }
  // Encode_OneFrame is called through the concrete class. The reference is valid only until
  // channel.reset() below.
  auto& encoder = static_cast<zg::CDesktopMutilpleEncoderObject&>(*channel);
  std::vector<std::uint32_t> bytes;
  int frame = 0;
  for (auto _ : state) {
    // Painting and moving the clock are kept out of the measured time, which leaves the encode
    // call.
    state.PauseTiming();
    capture->Write([&](std::uint8_t* p, std::size_t row) { painter.Paint(p, row, width, height, frame); });
    ++frame;
    // Whole milliseconds cannot hold 1000 / 60, so the step is the difference of two rounded-down
    // times. The first three frames advance 16, 17 and 17 ms, 50 ms together, and 180 frames come
    // to exactly 3000 ms with no drift.
    clock.Advance(std::chrono::milliseconds(frame * 1000 / kFps - (frame - 1) * 1000 / kFps));
    // Cleared so that a call that delivers no frame cannot count the previous frame's size again.
    sizes.last = 0;
    state.ResumeTiming();
    // A result other than 1 is stored as 0 bytes, which keeps one entry per frame period. The
    // rates below rely on that, since they take time from the entry count.
    bytes.push_back(encoder.Encode_OneFrame() == 1 ? sizes.last : 0);
  }
  // The channel was given the shared picture, the sink and the clock, so it goes before the share
  // is closed.
  channel.reset();
  zp::SharedTextureTable::Instance().Close(grab.shared_handles[0]);

  Figures f;
  f.frames = static_cast<int>(bytes.size());
  // A zero entry marks a frame period without output.
  f.skipped = static_cast<int>(std::count(bytes.begin(), bytes.end(), 0u));
  std::uint64_t total = 0;
  for (const std::uint32_t b : bytes) total += b;
  // Bytes to kbit, divided by the stream's length in seconds. With 180 entries and 1,500,000
  // bytes: 12000 kbit / 3 s = 4000 kbit/s. Skipped frames still count as time.
  f.kbps = static_cast<double>(total) * 8 / 1000 / (static_cast<double>(bytes.size()) / kFps);
  std::uint64_t second = 0;
  // A sliding sum over the last 60 entries. The first full window ends at i = 59; at i = 60 entry
  // 0 drops out, so the sum covers 1 to 60. As the window lasts one second, its kbit are already
  // kbit/s. With fewer than 60 entries the figure stays 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    second += bytes[i];
    if (i >= static_cast<std::size_t>(kFps)) second -= bytes[i - kFps];
    if (i + 1 >= static_cast<std::size_t>(kFps)) {
      f.largest_second_kbps = std::max(f.largest_second_kbps, static_cast<double>(second) * 8 / 1000);
    }
  }
  f.order_kbps = cfg.bitrateKbps;
  f.max_kbps = cfg.maxBitrateKbps;
  state.counters["kbps"] = f.kbps;
  state.counters["largest_second_kbps"] = f.largest_second_kbps;
  state.counters["order_kbps"] = f.order_kbps;
  state.counters["max_kbps"] = f.max_kbps;
  state.counters["skipped"] = f.skipped;
  Table()[RowName(codec, height, picture)] = f;
}

// Makes three functions per codec by pasting name into theirs, for example BM_H264MovingBars. The
// RUN lines below must spell the same names.
#define PICTURES(codec, name)                                                                                      \
  void BM_##name##StillDesktop(benchmark::State& s) { EncoderRate(s, codec, Picture::kStillDesktop); }            \
  void BM_##name##MovingBars(benchmark::State& s) { EncoderRate(s, codec, Picture::kMovingBars); }                \
  void BM_##name##HalfNoise(benchmark::State& s) { EncoderRate(s, codec, Picture::kHalfNoise); }
PICTURES(zg::kCodecH264, H264)
PICTURES(zg::kCodecHevc, Hevc)

#define RUN(name) \
  BENCHMARK(name)->Args({1280, 720})->Args({1920, 1080})->Iterations(kFps * kSeconds)->Unit(benchmark::kMillisecond)
RUN(BM_H264StillDesktop);
RUN(BM_H264MovingBars);
RUN(BM_H264HalfNoise);
RUN(BM_HevcStillDesktop);
RUN(BM_HevcMovingBars);
RUN(BM_HevcHalfNoise);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n| codec, size, picture | order kbit/s | maximum | encoded kbit/s | largest second | frames skipped |\n"
              "|---|---|---|---|---|---|\n");
  // Holds the cases that ran to their end, so a filter on the command line or a failed Init
  // shortens the table.
  for (const auto& [name, f] : Table()) {
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %d of %d |\n", name.c_str(), f.order_kbps, f.max_kbps, f.kbps,
                f.largest_second_kbps, f.skipped, f.frames);
  }
  return 0;
}
