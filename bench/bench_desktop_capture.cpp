// The capture path: CPU of the capture thread per delivered 1080p picture,
// the time from a desktop present to the hand-over to the encode manager,
// the bare copy for comparison, and an XShm capture of a 1080p Xvfb screen.
#include <benchmark/benchmark.h>
#include <time.h>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"
#include "tests/doubles/synthetic_desktop.h"
#include "platform/media/x11_duplication.h"
#include "tests/support/encode_manager_stub.h"
#include "tests/support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Counts hand-overs and keeps the time of the last one.
class HandOverClock : public zeb_test::EncodeManagerStub {
 public:
  int NeedRebuild(const zg::GrabInfo*) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++count_;
      last_ = SteadyClock::now();
    }
    changed_.notify_all();
    return 1;
  }
  void Release() override {}

  // Waits (bounded) for hand-over number `count`; its time.
  SteadyClock::time_point WaitFor(std::uint64_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, 2s, [&] { return count_ >= count; });
    return last_;
  }
  std::uint64_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
  SteadyClock::time_point last_;
};

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Rig {
  explicit Rig(double rate, bool draw_pointer) {
    zp::SyntheticDesktop::Settings settings;
    settings.present_rate = rate;
    settings.initial_image = false;
    desktop = zp::SyntheticDesktop::Create(settings);
    if (draw_pointer) {
      desktop->SetPointerShape(zp::PointerShapeInfo{zp::kPointerColor, 32, 32, 128, 0, 0},
                               std::vector<std::uint8_t>(32 * 32 * 4, 0xC0));
      desktop->MovePointer(900, 500, true);
    }
    status.SetDrawCursor(draw_pointer ? 1 : 0);
    zg::CDesktopGrabObjectEx2::Options options;
    options.open_duplication = [this] { return desktop->Duplicate(); };
    options.capture_thread_nice.reset();
    grabber = std::make_unique<zg::CDesktopGrabObjectEx2>(options);
    grabber->SetGlobalStatus(&status);
    grabber->InitGrabObject();
    grabber->SetEncodeManager(&manager);
    grabber->Start();
  }
  ~Rig() { grabber->Stop(); }

  std::shared_ptr<zp::SyntheticDesktop> desktop;
  zg::CFBCGlobalStatus status;
  HandOverClock manager;
  std::unique_ptr<zg::CDesktopGrabObjectEx2> grabber;
};

// A free-running 240 Hz desktop: process CPU (the waiting benchmark thread
// costs next to nothing) divided by the pictures delivered meanwhile.
void BM_CaptureThreadCpuPer1080pFrame(benchmark::State& state) {
  Rig rig(240.0, state.range(0) != 0);
  rig.manager.WaitFor(1);
  const std::uint64_t first = rig.manager.Count();
  const double cpu_start = ProcessCpuSeconds();
  std::uint64_t expected = first;
  for (auto _ : state) rig.manager.WaitFor(++expected);
  const double cpu = ProcessCpuSeconds() - cpu_start;
  const std::uint64_t frames = rig.manager.Count() - first;
  state.counters["cpu_us_per_frame"] = frames > 0 ? cpu * 1e6 / static_cast<double>(frames) : 0;
  state.counters["lost"] = static_cast<double>(rig.grabber->GetCounters().lost);
}
BENCHMARK(BM_CaptureThreadCpuPer1080pFrame)->Arg(0)->Arg(1)->ArgName("pointer")->Iterations(480)
    ->Unit(benchmark::kMillisecond);

// Present on a desktop that presents only when told, until the grabber has
// handed the picture to the encode manager.
void BM_PresentToHandOver1080p(benchmark::State& state) {
  Rig rig(0.0, false);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    const auto presented = SteadyClock::now();
    rig.desktop->Present();
    const auto handed_over = rig.manager.WaitFor(++expected);
    state.SetIterationTime(std::chrono::duration<double>(handed_over - presented).count());
  }
}
BENCHMARK(BM_PresentToHandOver1080p)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The bare copy of one 1080p BGRA picture: the floor of the capture cost.
void BM_Copy1080pPicture(benchmark::State& state) {
  std::vector<std::uint8_t> from(1920 * 1080 * 4, 0x5A);
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Copy1080pPicture)->Unit(benchmark::kMicrosecond);

// Damage a window on a 1080p Xvfb screen, then acquire: the XShm read of the
// whole root window (and the damage round trip). Skipped without Xvfb.
void BM_XShmCapture1080p(benchmark::State& state) {
  zeb_test::XvfbServer server;
  if (zeb_test::XvfbServer::ProgramPath().empty() || server.Start("1920x1080x24").empty()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  ::Display* painter = XOpenDisplay(server.Display().c_str());
  auto duplication = zp::X11Duplication::Open(server.Display());
  if (painter == nullptr || !duplication) {
    state.SkipWithError("the Xvfb display does not open");
    if (painter != nullptr) XCloseDisplay(painter);
    return;
  }
  const Window window = XCreateSimpleWindow(painter, DefaultRootWindow(painter), 0, 0, 64, 64, 0, 0, 0x808080);
  XMapWindow(painter, window);
  XSync(painter, False);
  duplication->AcquireNextFrame(100ms);
  std::uint64_t images = 0;
  unsigned long colour = 0;
  for (auto _ : state) {
    state.PauseTiming();
    XSetWindowBackground(painter, window, colour++ & 0xFFFFFF);
    XClearWindow(painter, window);
    XSync(painter, False);
    state.ResumeTiming();
    const zp::AcquiredFrame frame = duplication->AcquireNextFrame(100ms);
    if (frame.info.last_present_time_us != 0) ++images;
  }
  state.counters["images"] = static_cast<double>(images);
  duplication.reset();
  XCloseDisplay(painter);
}
BENCHMARK(BM_XShmCapture1080p)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
