// libx264's thread count against CPU and latency, with the channel's settings
// (ultrafast/zerolatency: one slice per thread, so a frame leaves the call that
// takes it in). One frame every 1/60 s, as the channel encodes, 5 s per run,
// at 720p and 1080p, on moving bars and on colour noise over half the picture.
// Figures per run:
//   cpu_ms       process CPU per frame (the codec's threads and the caller's)
//   enc_p50/p99  wall time of the encode call (ms): the latency the codec adds
//   over_period  frames whose call took longer than the 1/60 s period (the
//                count that cannot keep 60 fps)
//   kbps         encoded bit rate (more slices cost a few bits)
// Thread counts: 1 to 6, 0 = libx264's own count, -1 = the channel's choice.
// A table after the benchmark output puts the thread counts side by side.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bare_x264.h"
#include "bench/bench_pictures.h"
#include "libs/encoder_runtime/BgraToI420.h"

namespace {

using Clock = std::chrono::steady_clock;
using zeb_bench::Painter;
using zeb_bench::Picture;

constexpr int kFps = 60;
constexpr int kFrames = kFps * 5;
constexpr int kDistinctPictures = 60;

std::int64_t ProcessCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& tv) { return std::int64_t{tv.tv_sec} * 1000000000 + tv.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

int BitrateKbps(std::uint32_t height) { return height >= 1080 ? 8000 : 4000; }

// Distinct I420 pictures of one kind, converted once before the timing.
class Pictures {
 public:
  Pictures(Picture picture, std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    Painter painter(picture);
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    zenc::BgraToI420 converter;
    for (int n = 0; n < kDistinctPictures; ++n) {
      painter.Paint(bgra.data(), std::size_t{width} * 4, width, height, n);
      zenc::I420View view;
      converter.Convert(bgra.data(), std::size_t{width} * 4, width, height, view);
      std::vector<std::uint8_t> planes(Luma() * 3 / 2);
      std::memcpy(planes.data(), view.planes[0], Luma());
      std::memcpy(planes.data() + Luma(), view.planes[1], Luma() / 4);
      std::memcpy(planes.data() + Luma() * 5 / 4, view.planes[2], Luma() / 4);
      planes_.push_back(std::move(planes));
    }
  }

  zenc::I420View View(int frame) const {
    const auto& p = planes_[static_cast<std::size_t>(frame) % planes_.size()];
    zenc::I420View view;
    view.planes[0] = p.data();
    view.planes[1] = p.data() + Luma();
    view.planes[2] = p.data() + Luma() * 5 / 4;
    view.strides[0] = static_cast<int>(width_);
    view.strides[1] = view.strides[2] = static_cast<int>(width_ / 2);
    return view;
  }

 private:
  std::size_t Luma() const { return std::size_t{width_} * height_; }

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::vector<std::uint8_t>> planes_;
};

struct Figures {
  double cpu_ms = 0;
  double enc_p50 = 0;
  double enc_p99 = 0;
  int over_period = 0;
  double kbps = 0;
};

using RowKey = std::tuple<std::uint32_t, std::string, int>;  // height, picture, threads

std::map<RowKey, Figures>& Table() {
  static std::map<RowKey, Figures> table;
  return table;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void Threads(benchmark::State& state, Picture picture) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const Pictures pictures(picture, width, height);
  Figures f;
  for (auto _ : state) {
    zeb_bench::BareX264 encoder(width, height, kFps, BitrateKbps(height), threads);
    std::vector<double> call_ms;
    std::size_t bytes = 0;
    const std::int64_t cpu_start = ProcessCpuNs();
    auto next = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const auto before = Clock::now();
      bytes += encoder.Encode(pictures.View(i));
      call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      next += std::chrono::microseconds(1000000 / kFps);
      std::this_thread::sleep_until(next);
    }
    f.cpu_ms = static_cast<double>(ProcessCpuNs() - cpu_start) / 1e6 / kFrames;
    f.enc_p50 = Percentile(call_ms, 0.5);
    f.enc_p99 = Percentile(call_ms, 0.99);
    f.over_period = static_cast<int>(
        std::count_if(call_ms.begin(), call_ms.end(), [](double ms) { return ms > 1000.0 / kFps; }));
    f.kbps = static_cast<double>(bytes) * 8 / 1000 / (static_cast<double>(kFrames) / kFps);
  }
  state.counters["cpu_ms"] = f.cpu_ms;
  state.counters["enc_p50"] = f.enc_p50;
  state.counters["enc_p99"] = f.enc_p99;
  state.counters["over_period"] = f.over_period;
  state.counters["kbps"] = f.kbps;
  Table()[{height, zeb_bench::PictureName(picture), threads}] = f;
}

void BM_X264ThreadsMovingBars(benchmark::State& s) { Threads(s, Picture::kMovingBars); }
void BM_X264ThreadsHalfNoise(benchmark::State& s) { Threads(s, Picture::kHalfNoise); }

void Sizes(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (const int threads : {1, 2, 3, 4, 6, X264_THREADS_AUTO, zeb_bench::BareX264::kChannelThreads}) {
      b->Args({w, h, threads});
    }
  }
}

BENCHMARK(BM_X264ThreadsMovingBars)->Apply(Sizes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_X264ThreadsHalfNoise)->Apply(Sizes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%ld processors online; threads 0 = x264's own count, -1 = the channel's choice\n",
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("| size, picture | threads | CPU ms/frame | encode p50 ms | p99 ms | calls over 1/60 s | kbit/s |\n"
              "|---|---|---|---|---|---|---|\n");
  for (const auto& [key, f] : Table()) {
    const auto& [height, picture, threads] = key;
    std::printf("| %up60 %s | %d | %.2f | %.2f | %.2f | %d of %d | %.0f |\n", height, picture.c_str(), threads,
                f.cpu_ms, f.enc_p50, f.enc_p99, f.over_period, kFrames, f.kbps);
  }
  return 0;
}
