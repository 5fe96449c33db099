// The encoder channel against bare codecs, on the same moving 1080p picture:
// per frame, our channel goes from the capture texture to an encoded frame
// in the sink (stretch, BGRA to I420, encode, copy); the bare codec encodes
// the same picture already in I420 with the same preset and settings. The
// ratio of the two is printed at the end, and measured again with the two
// taking turns frame by frame (the same machine load for both). Also: the frame rate the paced
// channel holds at 60 fps with its capture-to-sink latency, and the stretch
// from 1080p to 720p alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <x264.h>
#include <x265.h>

#include "GameProxy/FBCObjectEx/DesktopMutilpleEncoderObject.h"
#include "GameProxy/FBCObjectEx/EncodedFrameSink.h"
#include "bench/bare_x264.h"
#include "libs/encoder_runtime/BgraToI420.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/shared_texture_table.h"
#include "platform/media/texture_stretch.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

constexpr std::uint32_t kCaptureWidth = 1920;
constexpr std::uint32_t kCaptureHeight = 1080;
// Frame numbers are taken modulo this count, so the motion runs 6 pixels per frame and then jumps
// back by 42 pixels when picture 7 is followed by picture 0.
constexpr int kDistinctFrames = 8;
constexpr int kFps = 60;

// The channel and both bare codecs take their bitrate from here, so they always spend the same
// bits on a size: 8000 kbps at 1080 rows, 5000 at 720.
std::int32_t BitrateKbps(std::uint32_t height) { return height >= 1080 ? 8000 : 5000; }

// A desktop-like picture: gradients, fine stripes and blocks of noise that
// move a few pixels from frame to frame.
std::vector<std::uint8_t> DesktopPicture(int frame) {
  std::vector<std::uint8_t> p(std::size_t{kCaptureWidth} * kCaptureHeight * 4);
  // The seed restarts for each picture and advances at every pixel, even where the noise goes
  // unused. The noise value at a screen position is therefore the same in every picture and every
  // run; only the mask that reveals it moves.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kCaptureHeight; ++y) {
    for (std::uint32_t x = 0; x < kCaptureWidth; ++x) {
      const std::uint32_t mx = x + static_cast<std::uint32_t>(frame) * 6;
      std::uint8_t* px = &p[(std::size_t{y} * kCaptureWidth + x) * 4];
      seed = seed * 1664525u + 1013904223u;
      // Dark stripes 7 pixels wide repeat every 35 columns, within bands of 11 rows that repeat
      // every 33 rows. Columns 0 to 6 of rows 0 to 10 are dark in frame 0, and a stripe wins over
      // a noise block.
      const bool text = ((mx / 7) % 5 == 0) && ((y / 11) % 3 == 0);
      const bool noisy = ((mx / 64) + (y / 64)) % 7 == 0;
      // The mask matters only for the third channel: mx reaches 1919 + 42 = 1961, so mx / 8 ends
      // at 245 and y / 5 at 215, but (1961 + 1079) / 9 = 337 wraps to 81.
      px[0] = static_cast<std::uint8_t>(text ? 20 : (noisy ? seed >> 24 : (mx / 8) & 0xFF));
      px[1] = static_cast<std::uint8_t>(text ? 20 : (noisy ? seed >> 16 : (y / 5) & 0xFF));
      px[2] = static_cast<std::uint8_t>(text ? 20 : (noisy ? seed >> 8 : ((mx + y) / 9) & 0xFF));
      px[3] = 255;
    }
  }
  return p;
}

// Builds the pictures on the first call and keeps them until exit, about 66 MB in all. The first
// call is slow, so it has to fall outside timed code, as it does in the callers here.
const std::vector<std::vector<std::uint8_t>>& Pictures() {
  static const auto pictures = [] {
    std::vector<std::vector<std::uint8_t>> all;
    for (int i = 0; i < kDistinctFrames; ++i) all.push_back(DesktopPicture(i));
    return all;
  }();
  return pictures;
}

struct I420Frame {
  std::vector<std::uint8_t> planes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The same pictures as the bare codec gets them: stretched like the channel
// does, then converted to I420 (BT.709 limited) by the runtime's own routine beforehand.
const std::vector<I420Frame>& I420Pictures(std::uint32_t width, std::uint32_t height) {
  // The height alone is the key, which works while each height is used with a single width. Adding
  // another size does not move the entries already in the map, so references returned earlier stay
  // valid.
  static std::map<std::uint32_t, std::vector<I420Frame>> cache;
  auto& frames = cache[height];
  if (!frames.empty()) return frames;
  zenc::BgraToI420 converter;
  std::vector<std::uint8_t> scaled(std::size_t{width} * height * 4);
  for (const auto& picture : Pictures()) {
    zp::StretchPixels(picture.data(), kCaptureWidth * 4, kCaptureWidth, kCaptureHeight, scaled.data(), width * 4,
                      width, height);
    zenc::I420View view;
    converter.Convert(scaled.data(), width * 4, width, height, view);
    I420Frame f;
    f.width = width;
    f.height = height;
    // Takes Y, U and V as one run without row padding. At 1920x1080 that is 3,110,400 bytes, with
    // U at 2,073,600 and V at 2,592,000; the bare codecs compute their plane pointers from this
    // same layout.
    f.planes.assign(view.planes[0], view.planes[0] + std::size_t{width} * height * 3 / 2);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Sorts the caller's samples in place, so their order in time is lost. With 300 samples p50 is
// index 150 and p99 is index 297; with none, no counters are set.
void Percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One encoder channel over a shared 1080p capture texture.
struct ChannelRig {
  // Wires texture, grab info and sink together before Init receives their addresses. The channel
  // is handed pointers into this object, so the rig has to stay where it was built. Callers check
  // ok before they use the channel.
  ChannelRig(std::int32_t codec, std::uint32_t width, std::uint32_t height) {
    capture = zp::CpuTexture::Create({kCaptureWidth, kCaptureHeight});
    grab.texture_index = 0;
    grab.shared_handles[0] = zp::SharedTextureTable::Instance().Share(*capture);
    grab.width = kCaptureWidth;
    grab.height = kCaptureHeight;
    sink.buffer.resize(zg::EncodedFrameSink::kCapacity);
    sink.user = this;
    sink.callback = &ChannelRig::OnFrame;
    zg::DesktopEncoderOptions options;
    options.runtime_path = ZEB_ENCODER_RUNTIME_PATH;
    channel = std::make_unique<zg::CDesktopMutilpleEncoderObject>(options);
    zg::EncoderChannelCfg cfg;
    cfg.eEncType = codec;
    cfg.width = cfg.maxWidth = static_cast<std::int32_t>(width);
    cfg.height = cfg.maxHeight = static_cast<std::int32_t>(height);
    cfg.fps = kFps;
    cfg.bitrateKbps = cfg.maxBitrateKbps = BitrateKbps(height);
    cfg.gop = 0;
    cfg.enableAQ = false;
    cfg.enableIntraRefresh = false;
    ok = channel->Init(&grab, 1, &cfg, &sink) == 1;
  }
  ~ChannelRig() {
    // The channel goes first, while the texture handle is still open and the sink, lock and
    // counters its callback uses still exist. Left to the implicit order, the lock and latency
    // list would be destroyed before the channel, because they are declared after it.
    channel.reset();
    zp::SharedTextureTable::Instance().Close(grab.shared_handles[0]);
  }
  // Overwrites the whole capture texture with one block of 8,294,400 bytes, so it relies on rows
  // of exactly 7680 bytes. Any frame number from 0 up is accepted, since it wraps over the
  // prepared pictures.
  void Show(int frame) {
    const auto& picture = Pictures()[static_cast<std::size_t>(frame % kDistinctFrames)];
    capture->Write([&](std::uint8_t* p, std::size_t) { std::memcpy(p, picture.data(), picture.size()); });
  }
  // The sink's user pointer brings the rig back into this static callback. The lock covers the
  // totals because PacedChannel reads them from the benchmark thread after a paced run.
  static void OnFrame(void* user, const zg::EncodedFrameInfo& frame) {
    auto* self = static_cast<ChannelRig*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->bytes += frame.size;
    ++self->frames;
    // The subtraction only means something if pts_ms counts milliseconds on the steady clock. A
    // reading of 5,012,345 us against a pts of 5000 ms gives a latency of 12.345 ms.
    self->latency_ms.push_back(
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()) /
            1000.0 -
        static_cast<double>(frame.pts_ms));
  }

  std::shared_ptr<zp::CpuTexture> capture;
  zg::GrabInfo grab;
  zg::EncodedFrameSink sink;
  std::unique_ptr<zg::CDesktopMutilpleEncoderObject> channel;
  bool ok = false;
  std::mutex lock;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::vector<double> latency_ms;
};

void ChannelPerFrame(benchmark::State& state, std::int32_t codec) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  ChannelRig rig(codec, width, height);
  if (!rig.ok) {
    state.SkipWithError("channel Init failed");
    return;
  }
  std::vector<double> ms;
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Show(frame++);  // the grabber's write, not the channel's work
    state.ResumeTiming();
    // Each frame is also timed by hand, because the percentiles need single samples and the
    // library's own timer yields only an average. Encode_OneFrame is called without EncodeStart,
    // so this loop sets the speed.
    const auto t0 = std::chrono::steady_clock::now();
    if (rig.channel->Encode_OneFrame() != 1) state.SkipWithError("frame not delivered");
    ms.push_back(MsSince(t0));
  }
  Percentiles(state, ms);
  // The rate is per second of video, not of run time: 120 frames count as 2 s at 60 fps, so
  // 2,000,000 bytes are 16,000 kbit and give 8000 kbps however long encoding took.
  state.counters["kbps"] = static_cast<double>(rig.bytes) * 8 / 1000 / (static_cast<double>(rig.frames) / kFps);
}

void BM_ChannelH264(benchmark::State& state) { ChannelPerFrame(state, zg::kCodecH264); }
void BM_ChannelHevc(benchmark::State& state) { ChannelPerFrame(state, zg::kCodecHevc); }

// Bare libx264 with the channel's preset and settings, fed I420 pictures.
class BareX264 {
 public:
  BareX264(std::uint32_t width, std::uint32_t height) : encoder_(width, height, kFps, BitrateKbps(height)) {}
  // Points a view at the tightly packed planes without copying them. At 1280x720 U starts at byte
  // 921,600 and V at 1,152,000, and each chroma row is 640 bytes.
  void Encode(const I420Frame& f) {
    zenc::I420View view;
    view.planes[0] = f.planes.data();
    view.planes[1] = view.planes[0] + std::size_t{f.width} * f.height;
    view.planes[2] = view.planes[1] + std::size_t{f.width} * f.height / 4;
    view.strides[0] = static_cast<int>(f.width);
    view.strides[1] = view.strides[2] = static_cast<int>(f.width / 2);
    encoder_.Encode(view);
  }

 private:
  zeb_bench::BareX264 encoder_;
};

// Bare libx265 with the channel's preset and settings, fed I420 pictures.
class BareX265 {
 public:
  BareX265(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    p_ = x265_param_alloc();
    // The preset fills in the whole parameter set, so it must come before the single settings
    // below, which would otherwise be overwritten.
    x265_param_default_preset(p_, "ultrafast", "zerolatency");
    p_->logLevel = X265_LOG_NONE;
    p_->sourceWidth = static_cast<int>(width);
    p_->sourceHeight = static_cast<int>(height);
    p_->internalCsp = X265_CSP_I420;
    p_->fpsNum = kFps;
    p_->fpsDenom = 1;
    // Without B-frames or lookahead the encoder need not hold pictures back, so the time of one
    // Encode call stands for one picture.
    p_->bframes = 0;
    p_->lookaheadDepth = 0;
    p_->scenecutThreshold = 0;
    // An unlimited key frame interval, together with scene cut detection turned off, leaves the
    // first picture as the only planned IDR.
    p_->keyframeMax = -1;
    p_->bRepeatHeaders = 1;
    p_->bAnnexB = 1;
    p_->rc.rateControlMode = X265_RC_ABR;
    p_->rc.bitrate = p_->rc.vbvMaxBitrate = BitrateKbps(height);
    // Room for three frames' worth of bits, in kbit, with integer division at each step: 8000 *
    // 1000 / 60 = 133,333, times 3 is 399,999, over 1000 is 399. At 5000 kbps it comes to 249.
    p_->rc.vbvBufferSize = BitrateKbps(height) * 1000 / kFps * 3 / 1000;
    p_->rc.aqMode = X265_AQ_NONE;
    x265_param_apply_profile(p_, "main");
    encoder_ = x265_encoder_open(p_);
  }
  ~BareX265() {
    x265_encoder_close(encoder_);
    x265_param_free(p_);
  }
  // Plane offsets and strides come from the size given to the constructor, not from the frame, so
  // f must have that same size. The const_cast is there because x265_picture declares its planes
  // as non-const pointers.
  void Encode(const I420Frame& f) {
    x265_picture in;
    x265_picture_init(p_, &in);
    in.planes[0] = const_cast<std::uint8_t*>(f.planes.data());
    in.planes[1] = static_cast<std::uint8_t*>(in.planes[0]) + width_ * height_;
    in.planes[2] = static_cast<std::uint8_t*>(in.planes[1]) + width_ * height_ / 4;
    in.stride[0] = static_cast<int>(width_);
    in.stride[1] = in.stride[2] = static_cast<int>(width_ / 2);
    // This test has to precede the increment of frame_ on the next line, or the first picture
    // would not be forced to IDR.
    in.sliceType = frame_ == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.pts = frame_++;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (x265_encoder_encode(encoder_, &nals, &count, &in, nullptr) > 0) {
      // The NAL payloads belong to the encoder and last only until its next call. Copying them out
      // also gives the bare codec the output copy that the channel pays for; clear keeps the
      // capacity, so later frames seldom allocate.
      out_.clear();
      for (std::uint32_t i = 0; i < count; ++i) out_.insert(out_.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  x265_param* p_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  std::int64_t frame_ = 0;
  std::vector<std::uint8_t> out_;
};

template <class Bare>
void BarePerFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  // Stretching and conversion happen here, ahead of the timed loop, so only the codec itself is
  // measured. Bare can be any type with a (width, height) constructor and an Encode that takes an
  // I420Frame.
  const auto& frames = I420Pictures(width, height);
  Bare bare(width, height);
  std::vector<double> ms;
  int frame = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bare.Encode(frames[static_cast<std::size_t>(frame++ % kDistinctFrames)]);
    ms.push_back(MsSince(t0));
  }
  Percentiles(state, ms);
}

void BM_BareX264(benchmark::State& state) { BarePerFrame<BareX264>(state); }
void BM_BareX265(benchmark::State& state) { BarePerFrame<BareX265>(state); }

// The channel and the bare codec frame by frame in turn, so that both meet
// the same machine load: the ratio of their summed times.
template <class Bare>
void InterleavedRatio(benchmark::State& state, std::int32_t codec) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto& frames = I420Pictures(width, height);
  ChannelRig rig(codec, width, height);
  if (!rig.ok) {
    state.SkipWithError("channel Init failed");
    return;
  }
  Bare bare(width, height);
  double channel_ms = 0;
  double bare_ms = 0;
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The frame number is not advanced here but in the bare Encode call below, so both sides get
    // the same picture in each round.
    rig.Show(frame);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    rig.channel->Encode_OneFrame();
    channel_ms += MsSince(t0);
    t0 = std::chrono::steady_clock::now();
    bare.Encode(frames[static_cast<std::size_t>(frame++ % kDistinctFrames)]);
    bare_ms += MsSince(t0);
  }
  // By now frame equals the number of rounds, so these are averages per frame. The ratio uses the
  // sums, which weights slow frames by their real cost.
  state.counters["channel_ms"] = channel_ms / frame;
  state.counters["bare_ms"] = bare_ms / frame;
  state.counters["ratio"] = bare_ms > 0 ? channel_ms / bare_ms : 0;
}

void BM_InterleavedH264(benchmark::State& state) { InterleavedRatio<BareX264>(state, zg::kCodecH264); }
void BM_InterleavedHevc(benchmark::State& state) { InterleavedRatio<BareX265>(state, zg::kCodecHevc); }

// The paced channel for a few seconds at 60 fps with a grabber writing new
// pictures at 60 fps: the frame rate it holds and capture-to-sink latency.
void PacedChannel(benchmark::State& state, std::int32_t codec) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    ChannelRig rig(codec, width, height);
    if (!rig.ok) {
      state.SkipWithError("channel Init failed");
      return;
    }
    // A picture is in place before the channel starts, so the first encoded frame is not an empty
    // texture.
    rig.Show(0);
    rig.channel->EncodeStart(0);
    const auto t0 = std::chrono::steady_clock::now();
    constexpr double kRunMs = 3000;
    int shown = 1;
    while (MsSince(t0) < kRunMs) {
      // Wake-up times are counted from t0, not from the last write, so delays do not add up:
      // picture 1 is due at 16,666 us and picture 60 at 1,000,000 us. A late write is followed by
      // quicker ones until the schedule is met.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long>(shown * 1e6 / kFps)));
      rig.Show(shown++);
    }
    rig.channel->PauseEncode();
    const double seconds = MsSince(t0) / 1000;
    // The guard is declared after the rig, so the lock is released before the rig and its mutex
    // are destroyed.
    std::lock_guard<std::mutex> guard(rig.lock);
    state.counters["fps_held"] = static_cast<double>(rig.frames) / seconds;
    Percentiles(state, rig.latency_ms);
  }
}

void BM_PacedChannelH264(benchmark::State& state) { PacedChannel(state, zg::kCodecH264); }
void BM_PacedChannelHevc(benchmark::State& state) { PacedChannel(state, zg::kCodecHevc); }

void BM_Stretch1080pTo720p(benchmark::State& state) {
  auto source = zp::CpuTexture::Create({kCaptureWidth, kCaptureHeight});
  const auto& picture = Pictures()[0];
  source->Write([&](std::uint8_t* p, std::size_t) { std::memcpy(p, picture.data(), picture.size()); });
  auto target = zp::CpuTexture::Create({1280, 720});
  // No RowBands are passed here, unlike in BM_StretchFromCapture, so the two results at 1280x720
  // show the difference the bands make.
  for (auto _ : state) zp::StretchTexture(*source, *target, 0, 0);
}

// The two pixel passes of the channel alone, with the channel's row bands:
// the stretch from the 1080p capture to the encode size (a copy at 1080p)
// and the runtime's BGRA to I420 conversion.
void BM_StretchFromCapture(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  auto source = zp::CpuTexture::Create({kCaptureWidth, kCaptureHeight});
  const auto& picture = Pictures()[0];
  source->Write([&](std::uint8_t* p, std::size_t) { std::memcpy(p, picture.data(), picture.size()); });
  auto target = zp::CpuTexture::Create({width, height});
  // Built once ahead of the loop, so that setting up the bands is not part of the measured time.
  zp::RowBands bands;
  for (auto _ : state) zp::StretchTexture(*source, *target, 0, 0, &bands);
}

void BM_ConvertToI420(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto& picture = Pictures()[0];
  zenc::BgraToI420 converter;
  zenc::I420View view;
  // The stride stays that of the 1080p picture whatever the size, so the 1280x720 case converts
  // the top left corner of the picture and needs no stretch.
  for (auto _ : state) converter.Convert(picture.data(), kCaptureWidth * 4, width, height, view);
}

#define SIZES ->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)
// MinTime and UseRealTime become part of the benchmark's name, and RatioReporter looks the results
// up by that full name. Changing either one on these four lines means changing the strings in
// Finalize too.
BENCHMARK(BM_ChannelH264) SIZES->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareX264) SIZES->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ChannelHevc) SIZES->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareX265) SIZES->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InterleavedH264) SIZES->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_InterleavedHevc) SIZES->MinTime(3.0)->UseRealTime();
// One iteration is already a run of three seconds, so the library is kept from repeating it to
// reach a minimum time.
BENCHMARK(BM_PacedChannelH264) SIZES->Iterations(1)->UseRealTime();
BENCHMARK(BM_PacedChannelHevc) SIZES->Iterations(1)->UseRealTime();
BENCHMARK(BM_Stretch1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StretchFromCapture) SIZES->UseRealTime();
BENCHMARK(BM_ConvertToI420) SIZES->UseRealTime();

// Prints the channel-to-bare ratio of each size after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each time under its full name before the normal output is printed; a later run with the
  // same name replaces the earlier one. Both sides of a ratio are registered in milliseconds, so
  // the units cancel.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"1920/1080", "1280/720"}) {
      for (const auto& [channel, bare] : {std::pair{"BM_ChannelH264", "BM_BareX264"},
                                          std::pair{"BM_ChannelHevc", "BM_BareX265"}}) {
        // The key must match the library's spelling to the letter, for example
        // BM_ChannelH264/1920/1080/min_time:2.000/real_time.
        const std::string c = std::string(channel) + "/" + size + "/min_time:2.000/real_time";
        const std::string b = std::string(bare) + "/" + size + "/min_time:2.000/real_time";
        // A pair is skipped when a filter left out either side. The count checks come first
        // because operator[] would insert a zero entry for a missing name.
        if (times_.count(c) != 0 && times_.count(b) != 0 && times_[b] > 0) {
          std::printf("ratio %s / %s at %s: %.3f\n", channel, bare, size, times_[c] / times_[b]);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the custom reporter has to be passed to the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
