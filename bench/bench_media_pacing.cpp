// The media path's hot spots: the pacer's tick jitter and CPU per tick on
// the real clock, and the frame sink's cost per frame.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/CFBCThread.h"
#include "GameProxy/FBCObjectEx/CmdList.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

// Collects the time of each pacer tick. The lock guards the vector between the callback and the
// benchmark that reads it.
struct TickLog {
  std::mutex lock;
  std::vector<std::uint64_t> ticks;
  // The context must be the TickLog given to StartSleepMode.
  static int Tick(void* context) {
    auto* self = static_cast<TickLog*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->ticks.push_back(zg::MonotonicFrameClock::Instance().NowNs());
    return 0;
  }
};

// User plus system time of the whole process, all threads included. Callers take the difference of
// two readings.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the pacer for about two seconds per iteration and reports the p50 and
// p99 of the tick interval and the CPU time spent per tick.
void BM_PacerJitter(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  std::vector<double> intervals_us;
  double cpu_s = 0;
  std::size_t ticks = 0;
  for (auto _ : state) {
    // Declared before the pacer, so it is destroyed after it and the callback's context outlives
    // the pacer.
    TickLog log;
    zg::CFBCThread pacer;
    pacer.SetFps(fps);
    pacer.StartSleepMode(&log, &TickLog::Tick);
    // Read after StartSleepMode and before Resume, so the cost of setting up the pacer stays out
    // of the CPU per tick.
    const double cpu_before = ProcessCpuSeconds();
    pacer.Resume();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pacer.Pause();
    cpu_s += ProcessCpuSeconds() - cpu_before;
    // Taken even after Pause, so that reading the vector does not depend on the callback having
    // finished. The guard is declared after the pacer and is therefore released before the pacer
    // is destroyed.
    std::lock_guard<std::mutex> guard(log.lock);
    ticks += log.ticks.size();
    // Starting at 1 gives one interval fewer than ticks, and none for zero or one tick.
    // Nanoseconds become microseconds; at 60 fps the ideal interval is about 16,667.
    for (std::size_t i = 1; i < log.ticks.size(); ++i) {
      intervals_us.push_back(static_cast<double>(log.ticks[i] - log.ticks[i - 1]) / 1e3);
    }
  }
  std::sort(intervals_us.begin(), intervals_us.end());
  // Needs the sorted vector. The index is rounded down: with 120 intervals p50 reads index 59
  // (0.50 * 119 = 59.5) and p99 reads index 117 (117.81). No intervals give 0.
  auto percentile = [&](double p) {
    return intervals_us.empty() ? 0.0 : intervals_us[static_cast<std::size_t>(p * (intervals_us.size() - 1))];
  };
  state.counters["p50_interval_us"] = percentile(0.50);
  state.counters["p99_interval_us"] = percentile(0.99);
  state.counters["cpu_us_per_tick"] = ticks == 0 ? 0.0 : cpu_s * 1e6 / static_cast<double>(ticks);
}
// One iteration already lasts two seconds, so the count is fixed. Real time is used because the
// benchmark's thread mostly sleeps.
BENCHMARK(BM_PacerJitter)->Arg(60)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The end of the path for encoded frames. It reads the payload's size and keeps nothing, so no
// storage cost enters the figure.
class DiscardingOwner : public zg::IFBCMediaOwner {
 public:
  void ReportChannelReply(NUX::PROTOCOLS::SetVideoStreamChannel_R&) override {}
  void ReportEncodedVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) override {
    benchmark::DoNotOptimize(frame.frame_data().size());
  }
  std::string ElementaryStreamPath() override { return {}; }
};

// An encoder that only keeps its sink, so the benchmark can play the encoder.
class SinkHolder : public zg::IFBCEncoder {
 public:
  void SetGlobalStatus(zg::IFBCGlobalStatus*) override {}
  void SetExtraConfig(const char*) override {}
  void SetBitrateControl(int) override {}
  void SetExtension(void*) override {}
  // Keeps the sink where the benchmark can reach it and returns 1 like the other calls, so that
  // the channel can open without a codec.
  int Init(const zg::GrabInfo*, std::int32_t, const zg::EncoderChannelCfg*, zg::EncodedFrameSink* sink) override {
    held = sink;
    return 1;
  }
  int EncodeStart(int) override { return 1; }
  int ModifyBitRate(int, int) override { return 1; }
  int ModifyEncSize(int, int) override { return 1; }
  int ModifyFPS(int) override { return 1; }
  int ModifyQP(const NUX::PROTOCOLS::EncoderQP*, const NUX::PROTOCOLS::EncoderQP*) override { return 1; }
  int GetFps() override { return 60; }
  int GetCodec() override { return zg::kCodecH264; }
  int PauseEncode() override { return 1; }
  int IsSupported() override { return 1; }
  int NeedRebuild(const zg::GrabInfo*) override { return 1; }
  void ForceIFrame() override {}
  // The object deletes itself, so it must come from new, as in the factory given to the manager
  // below.
  void Release() override { delete this; }

  // Static because the manager creates the encoder through the factory, and the benchmark never
  // gets a pointer to it.
  static inline zg::EncodedFrameSink* held = nullptr;
};

void BM_SinkPerFrame(benchmark::State& state) {
  DiscardingOwner owner;
  zg::CFBCGlobalStatus status;
  status.SetOwner(&owner);
  status.SetRunState(1);
  status.SetGrabMode(zg::IFBCGlobalStatus::kGrabDesktopDuplication);
  // The factory puts a SinkHolder in the place of a real encoder, while the manager and the
  // command list are the real classes.
  zg::CFBCEncodeManagerEx manager([] { return zg::EncoderPtr(new SinkHolder); });
  manager.SetGlobalStatus(&status);
  zg::CmdList commands;
  commands.SetGlobalStatus(&status);
  commands.SetEncodeManager(&manager);
  NUX::PROTOCOLS::SetVideoStreamChannel order;
  // The same number goes into frame.channel_id below, so the played frame belongs to the channel
  // opened here.
  order.set_stream_idx(1000);
  order.mutable_v_stream_cfg()->set_video_fps(60);
  order.mutable_v_stream_cfg()->set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  order.mutable_v_stream_cfg()->set_bitrate_ctl(NUX::PROTOCOLS::CBR);
  commands.PushSetVideoStreamChannel(order);
  // Waits for the order to reach Init, at most 500 * 2 ms, about one second. A sink still null
  // after that ends the run with an error.
  for (int i = 0; i < 500 && SinkHolder::held == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  zg::EncodedFrameSink* sink = SinkHolder::held;
  if (sink == nullptr) {
    state.SkipWithError("the channel was not created");
    return;
  }
  const auto size = static_cast<std::uint32_t>(state.range(0));
  // Writes the payload once, before the timing. The size must fit the sink's buffer; the largest
  // argument is 1 MiB.
  std::memset(sink->buffer.data(), 0x5A, size);
  zg::EncodedFrameInfo frame;
  frame.size = size;
  frame.channel_id = 1000;
  frame.frame_type = zg::kFrameTypeP;
  // Plays the encoder by calling the sink directly on this thread. The same frame is sent again
  // each time, so neither encoding nor filling the buffer is measured.
  for (auto _ : state) sink->callback(sink->user, frame);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  // The library may call this function several times to find its iteration count. A pointer left
  // over from the last call would end the wait above at once, with a sink whose channel is gone.
  SinkHolder::held = nullptr;
}
BENCHMARK(BM_SinkPerFrame)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
