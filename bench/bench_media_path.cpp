// The whole media path on a private Xvfb server, 10 s at 60 fps, at 720p and
// 1080p: an X client of this process paints numbered colour-bar frames at
// 60 fps (the present time of each number is the end of its XSync); the
// desktop grabber captures the root window (XShm, XDamage), the command list
// opens one H.264 channel over the encoder runtime (libx264), and each
// encoded frame reaches the media owner's callback as an EncodedVideoStream.
// Figures, side by side per size:
//   fps            frames at the callback per second of the window
//   ifi_p50/p99    inter-frame interval at the callback (ms)
//   lat_p50/95/99  present in the X server -> encoded frame at the callback
//                  (ms; the frame's number is read back from the decoded picture)
//   cap_cpu_ms     CPU per delivered picture of the capture thread (ms)
//   pace_cpu_ms    CPU per frame of the channel's pacing thread (ms)
//   other_cpu_ms   CPU per frame of every other thread but the painter's
//                  (the codec's threads, the encoder's row-band helpers)
//   proc_cpu_s     process CPU per second without the painting client (s/s)
//   path_ms        process CPU per encoded frame without the painting client
//   bare_ms        bare libx264 CPU per frame, same pictures, same settings
//   ratio          path_ms / bare_ms (target <= 1.2)
//   bare_paced_ms  the same, one frame every 1/60 s as the channel encodes
//   ratio_paced    path_ms / bare_paced_ms
//   rss_growth_kib resident memory growth from 1 s into the window to its end
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/CFBCEncodeManagerEx.h"
#include "GameProxy/FBCObjectEx/CFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/CmdList.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderFactory.h"
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"
#include "libs/encoder_runtime/BgraToI420.h"
#include "tests/doubles/synthetic_desktop.h"
#include "platform/media/x11_duplication.h"
#include "bench/bare_x264.h"
#include "tests/fbcobjectex/av_decoder.h"
// Xlib defines Status: after the protobuf headers.
#include <X11/Xlib.h>

#include "tests/support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
namespace nux = NUX::PROTOCOLS;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFps = 60;
constexpr auto kWarmUp = 1s;
constexpr auto kWindow = 10s;
constexpr int kStampBits = 32;
constexpr unsigned long kBarColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

int BitrateKbps(std::uint32_t height) { return height >= 1080 ? 8000 : 5000; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long Tid() { return syscall(SYS_gettid); }

// CPU time of one thread of this process (ns); 0 when it is gone.
std::int64_t ThreadCpuNs(long tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec t{};
  if (tid <= 0 || clock_gettime(clock, &t) != 0) return 0;
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::int64_t ProcessCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& tv) { return std::int64_t{tv.tv_sec} * 1000000000 + tv.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

long ResidentKib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p / 100.0 * (values.size() - 1) + 0.5));
  return values[at];
}

// The picture the painter shows for a number (also built in memory for the
// bare encoder): bars under a row of 32 blocks carrying the number.
void PaintPicture(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                  const std::function<void(int x, int y, int w, int h, unsigned long rgb)>& fill) {
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int block = std::clamp(w / kStampBits, 1, 16);
  for (int bar = 0; bar < 4; ++bar) {
    const int left = bar * w / 4;
    fill(left, block, (bar + 1) * w / 4 - left, h - block, kBarColours[bar]);
  }
  for (int bit = 0; bit < kStampBits; ++bit) {
    fill(bit * block, 0, block, block, ((number >> (kStampBits - 1 - bit)) & 1u) ? 0xFFFFFF : 0x000000);
  }
  fill(kStampBits * block, 0, w - kStampBits * block, block, 0x000000);
}

// Paints numbered frames at 60 fps and keeps when each number was presented.
class Painter {
 public:
  Painter(const std::string& display, std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), thread_([this, display] { Run(display); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  std::optional<Clock::time_point> PresentOf(std::uint32_t number) {
    std::lock_guard<std::mutex> guard(lock_);
    if (number >= presents_.size()) return std::nullopt;
    return presents_[number];
  }
  long ThreadId() const { return tid_.load(); }

 private:
  void Run(const std::string& name) {
    tid_ = Tid();
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width_, height_, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    auto next = Clock::now();
    for (std::uint32_t number = 0; !stop_; ++number) {
      PaintPicture(number, width_, height_, [&](int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(display, gc, rgb);
        XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
      });
      XSync(display, False);
      {
        std::lock_guard<std::mutex> guard(lock_);
        presents_.push_back(Clock::now());
      }
      next += std::chrono::microseconds(1000000 / kFps);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::atomic<bool> stop_{false};
  std::atomic<long> tid_{0};
  std::mutex lock_;
  std::vector<Clock::time_point> presents_;
  std::thread thread_;
};

// Takes every encoded frame at the callback, as the proxy's callback table would.
class Owner : public zg::IFBCMediaOwner {
 public:
  struct Arrival {
    Clock::time_point at;
    bool in_window = false;
    std::string bytes;
  };
  void ReportChannelReply(nux::SetVideoStreamChannel_R&) override {}
  void ReportEncodedVideo(nux::EncodedVideoStream& frame) override {
    const Clock::time_point now = Clock::now();
    pacing_tid = Tid();
    std::lock_guard<std::mutex> guard(lock);
    // Every frame is kept: the window's frames decode only after the first.
    arrivals.push_back(Arrival{now, recording, {}});
    arrivals.back().bytes.swap(*frame.mutable_frame_data());
  }
  std::string ElementaryStreamPath() override { return {}; }

  std::mutex lock;
  bool recording = false;
  std::vector<Arrival> arrivals;
  std::atomic<long> pacing_tid{0};
};

// The real encode manager, noting the capture thread that delivers pictures.
class CaptureTap : public zg::IFBCEncodeManager {
 public:
  explicit CaptureTap(zg::IFBCEncodeManager& real) : real_(real) {}
  void SetGlobalStatus(zg::IFBCGlobalStatus* status) override { real_.SetGlobalStatus(status); }
  int HasChannel(const std::int32_t* id) override { return real_.HasChannel(id); }
  int GetChannelCodec(const std::int32_t* id) override { return real_.GetChannelCodec(id); }
  int SetEncoderChannel(std::int32_t id, const zg::EncoderChannelCfg* cfg, zg::EncodedFrameSink* sink, int paused,
                        const char* dump) override {
    return real_.SetEncoderChannel(id, cfg, sink, paused, dump);
  }
  int SetBitrateControl(std::int32_t id, int c) override { return real_.SetBitrateControl(id, c); }
  int ModifyBitRate(std::int32_t id, int a, int b) override { return real_.ModifyBitRate(id, a, b); }
  int ModifyFPS(std::int32_t id, int fps) override { return real_.ModifyFPS(id, fps); }
  int ModifyEncSize(std::int32_t id, int w, int h) override { return real_.ModifyEncSize(id, w, h); }
  int ModifyQP(std::int32_t id, const nux::EncoderQP* a, const nux::EncoderQP* b) override {
    return real_.ModifyQP(id, a, b);
  }
  int DeleteChannel(std::int32_t id) override { return real_.DeleteChannel(id); }
  int PauseChannel(std::int32_t id) override { return real_.PauseChannel(id); }
  int ResumeChannel(std::int32_t id) override { return real_.ResumeChannel(id); }
  int GetChannelFps(std::int32_t id) override { return real_.GetChannelFps(id); }
  void ForceIFrame(std::int32_t id) override { real_.ForceIFrame(id); }
  int IsChannelSupported() override { return real_.IsChannelSupported(); }
  int NeedRebuild(const zg::GrabInfo* grab) override {
    capture_tid = Tid();
    delivered.fetch_add(1);
    return real_.NeedRebuild(grab);
  }
  void Release() override {}

  std::atomic<long> capture_tid{0};
  std::atomic<std::uint64_t> delivered{0};

 private:
  zg::IFBCEncodeManager& real_;
};

// Bare libx264 CPU per frame (ms) over the painter's pictures, unpaced.
// Paced: one frame every 1/60 s, as the channel encodes.
double BareMsPerFrame(std::uint32_t width, std::uint32_t height, int frames, bool paced) {
  std::vector<std::vector<std::uint8_t>> pictures;
  zenc::BgraToI420 converter;
  std::vector<std::vector<std::uint8_t>> planes;
  std::vector<zenc::I420View> views;
  for (int n = 0; n < 60; ++n) {
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    PaintPicture(static_cast<std::uint32_t>(n), width, height, [&](int x, int y, int w, int h, unsigned long rgb) {
      for (int row = y; row < y + h; ++row) {
        for (int col = x; col < x + w; ++col) {
          std::uint8_t* px = &bgra[(std::size_t(row) * width + col) * 4];
          px[0] = rgb & 0xFF;
          px[1] = (rgb >> 8) & 0xFF;
          px[2] = (rgb >> 16) & 0xFF;
          px[3] = 0xFF;
        }
      }
    });
    zenc::I420View view;
    converter.Convert(bgra.data(), std::size_t{width} * 4, width, height, view);
    std::vector<std::uint8_t> copy(std::size_t{width} * height * 3 / 2);
    std::memcpy(copy.data(), view.planes[0], std::size_t{width} * height);
    std::memcpy(copy.data() + std::size_t{width} * height, view.planes[1], std::size_t{width} * height / 4);
    std::memcpy(copy.data() + std::size_t{width} * height * 5 / 4, view.planes[2], std::size_t{width} * height / 4);
    planes.push_back(std::move(copy));
  }
  for (auto& p : planes) {
    zenc::I420View view;
    view.planes[0] = p.data();
    view.planes[1] = p.data() + std::size_t{width} * height;
    view.planes[2] = p.data() + std::size_t{width} * height * 5 / 4;
    view.strides[0] = static_cast<int>(width);
    view.strides[1] = view.strides[2] = static_cast<int>(width / 2);
    views.push_back(view);
  }
  zeb_bench::BareX264 bare(width, height, kFps, BitrateKbps(height));
  const std::int64_t start = ProcessCpuNs();
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    bare.Encode(views[static_cast<std::size_t>(i) % views.size()]);
    if (!paced) continue;
    next += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(next);
  }
  return static_cast<double>(ProcessCpuNs() - start) / 1e6 / frames;
}

nux::SetVideoStreamChannel Order(std::uint32_t width, std::uint32_t height) {
  nux::SetVideoStreamChannel order;
  order.set_stream_idx(1);
  nux::MediaSettings& s = *order.mutable_v_stream_cfg();
  s.set_video_fps(kFps);
  s.set_enc_format(Q9::PROTOCOLS::STREAM_ENC_FORMAT_H264);
  s.set_bitrate_ctl(nux::VBR);
  s.set_enc_preset(nux::ENC_PRESET_FAST);
  s.set_image_width(width);
  s.set_image_height(height);
  s.set_max_width(width);
  s.set_max_height(height);
  s.set_video_bit_rate(static_cast<std::uint32_t>(BitrateKbps(height)));
  s.set_video_max_bit_rate(static_cast<std::uint32_t>(BitrateKbps(height)));
  s.set_enable_aq(false);
  return order;
}

void BM_MediaPath(benchmark::State& state) {
  const auto height = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t width = height * 16 / 9;
  if (zeb_test::XvfbServer::ProgramPath().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  for (auto _ : state) {
    zeb_test::XvfbServer xvfb;
    const std::string display = xvfb.Start(std::to_string(width) + "x" + std::to_string(height) + "x24");
    if (display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    Painter painter(display, width, height);
    zg::CFBCGlobalStatus status;
    Owner owner;
    status.SetOwner(&owner);
    status.SetGrabMode(zg::IFBCGlobalStatus::kGrabDesktopDuplication);
    status.SetFrameRate(kFps);
    zg::DesktopEncoderOptions encoder;
    encoder.runtime_path = ZEB_ENCODER_RUNTIME_PATH;
    zg::CFBCEncodeManagerEx manager(zg::MakeDesktopEncoderFactory(encoder));
    manager.SetGlobalStatus(&status);
    CaptureTap tap(manager);
    auto commands = std::make_unique<zg::CmdList>();
    commands->SetGlobalStatus(&status);
    commands->SetEncodeManager(&manager);
    zg::CDesktopGrabObjectEx2::Options options;
    options.open_duplication = [display]() -> std::unique_ptr<zp::DesktopDuplication> {
      return zp::X11Duplication::Open(display);
    };
    options.capture_thread_nice.reset();
    zg::CDesktopGrabObjectEx2 grabber(options);
    grabber.SetGlobalStatus(&status);
    if (!grabber.InitGrabObject()) {
      state.SkipWithError("no X11 duplication");
      return;
    }
    grabber.SetEncodeManager(&tap);
    grabber.Start();
    commands->PushSetVideoStreamChannel(Order(width, height));
    std::this_thread::sleep_for(kWarmUp);

    const long capture_tid = tap.capture_tid.load();
    const long pacing_tid = owner.pacing_tid.load();
    const std::uint64_t delivered_start = tap.delivered.load();
    const std::int64_t capture_start = ThreadCpuNs(capture_tid);
    const std::int64_t pacing_start = ThreadCpuNs(pacing_tid);
    const std::int64_t painter_start = ThreadCpuNs(painter.ThreadId());
    const std::int64_t process_start = ProcessCpuNs();
    const auto window_start = Clock::now();
    {
      std::lock_guard<std::mutex> guard(owner.lock);
      owner.recording = true;
    }
    std::this_thread::sleep_for(1s);
    const long rss_start = ResidentKib();
    std::this_thread::sleep_until(window_start + kWindow);
    {
      std::lock_guard<std::mutex> guard(owner.lock);
      owner.recording = false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
    const long rss_end = ResidentKib();
    const std::int64_t capture_cpu = ThreadCpuNs(capture_tid) - capture_start;
    const std::int64_t pacing_cpu = ThreadCpuNs(pacing_tid) - pacing_start;
    const std::int64_t painter_cpu = ThreadCpuNs(painter.ThreadId()) - painter_start;
    const std::int64_t process_cpu = ProcessCpuNs() - process_start - painter_cpu;
    const std::uint64_t delivered = tap.delivered.load() - delivered_start;
    grabber.Stop();
    manager.DeleteChannel(1);  // its encoder writes into the command list's sink
    commands.reset();

    std::vector<Owner::Arrival> arrivals;
    {
      std::lock_guard<std::mutex> guard(owner.lock);
      arrivals = std::move(owner.arrivals);
    }
    std::vector<double> intervals;
    std::size_t in_window = 0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      if (!arrivals[i].in_window) continue;
      ++in_window;
      if (i > 0 && arrivals[i - 1].in_window) intervals.push_back(Ms(arrivals[i].at - arrivals[i - 1].at));
    }
    fbc_test::AvDecoder decoder(false);
    std::vector<double> latencies;
    for (const Owner::Arrival& arrival : arrivals) {
      const std::size_t before = decoder.Pictures().size();
      decoder.Decode(std::vector<std::uint8_t>(arrival.bytes.begin(), arrival.bytes.end()));
      if (decoder.Pictures().size() == before || !arrival.in_window) continue;
      const fbc_test::DecodedPicture& p = decoder.Pictures().back();
      // The stamp's blocks: luma above or below the middle grey.
      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(p.width) * p.height * 4);
      for (std::size_t i = 0; i < p.y.size(); ++i) std::memset(&bgra[i * 4], p.y[i] > 128 ? 0xFF : 0x00, 4);
      const std::optional<std::uint32_t> number = zp::SyntheticDesktop::ReadFrameStamp(
          zp::DesktopImage{bgra.data(), static_cast<std::size_t>(p.width) * 4, static_cast<std::uint32_t>(p.width),
                           static_cast<std::uint32_t>(p.height)});
      if (!number) continue;
      const std::optional<Clock::time_point> present = painter.PresentOf(*number);
      if (present) latencies.push_back(Ms(arrival.at - *present));
    }
    const double frames = static_cast<double>(in_window);
    const double path_ms = frames > 0 ? static_cast<double>(process_cpu) / 1e6 / frames : 0;
    const double bare_ms = BareMsPerFrame(width, height, 300, false);
    const double bare_paced_ms = BareMsPerFrame(width, height, 180, true);
    state.counters["fps"] = frames / seconds;
    state.counters["ifi_p50"] = Percentile(intervals, 50);
    state.counters["ifi_p99"] = Percentile(intervals, 99);
    state.counters["lat_p50"] = Percentile(latencies, 50);
    state.counters["lat_p95"] = Percentile(latencies, 95);
    state.counters["lat_p99"] = Percentile(latencies, 99);
    state.counters["lat_n"] = static_cast<double>(latencies.size());
    state.counters["cap_cpu_ms"] = delivered > 0 ? static_cast<double>(capture_cpu) / 1e6 / delivered : 0;
    state.counters["pace_cpu_ms"] = frames > 0 ? static_cast<double>(pacing_cpu) / 1e6 / frames : 0;
    // The codec's and the encoder's helper threads (all but capture, pacing and painter).
    state.counters["other_cpu_ms"] =
        frames > 0 ? static_cast<double>(process_cpu - capture_cpu - pacing_cpu) / 1e6 / frames : 0;
    state.counters["proc_cpu_s"] = static_cast<double>(process_cpu) / 1e9 / seconds;
    state.counters["path_ms"] = path_ms;
    state.counters["bare_ms"] = bare_ms;
    state.counters["ratio"] = bare_ms > 0 ? path_ms / bare_ms : 0;
    state.counters["bare_paced_ms"] = bare_paced_ms;
    state.counters["ratio_paced"] = bare_paced_ms > 0 ? path_ms / bare_paced_ms : 0;
    state.counters["rss_growth_kib"] = static_cast<double>(rss_end - rss_start);
    state.counters["decode_errors"] = decoder.Errors();
  }
}

BENCHMARK(BM_MediaPath)->Arg(720)->Arg(1080)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
