// The game audio capture on the real PulseAudio path (a private server with
// a null sink standing in for the game's sound card): how long a sound takes
// from the sink to the capture callback, and how much CPU the packet thread
// spends per second of audio.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/AudioPump.h"
#include "platform/media/pulse_audio_system.h"
#include "tests/support/pulse_audio_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using Clock = std::chrono::steady_clock;

constexpr zp::AudioStreamFormat kPlayFormat{zp::AudioSampleType::kS16, 2, 48000};

struct Rig {
  zeb_test::PulseAudioServer server;
  std::shared_ptr<zp::PulseAudioSystem> system;
  std::unique_ptr<zp::AudioPlaybackStream> player;
  std::unique_ptr<zg::AudioPump> pump;
  std::atomic<std::int64_t> loud_at_ns{0};  // steady clock of the first loud chunk
  std::atomic<std::int64_t> chunks{0};
  std::atomic<bool> have_thread_clock{false};
  clockid_t packet_thread_clock{};

  bool Start() {
    const std::string address = server.Start({zeb_test::PulseAudioServer::NullSink(
        "game_out", "Game Speakers", "format=float32le rate=48000 channels=2")});
    if (address.empty()) return false;
    system = zp::PulseAudioSystem::Connect(address);
    if (!system) return false;
    player = system->OpenPlayback("game_out", kPlayFormat);
    pump = std::make_unique<zg::AudioPump>(system);
    zg::AudioPumpSettings settings;
    settings.type = 3;
    settings.device_name = "Game Speakers";
    settings.buffer_size = 1920;
    settings.sample_rate = 48000;
    settings.callback = [this](std::int32_t, const std::uint8_t* data, std::int32_t size) { OnChunk(data, size); };
    pump->Initialize(settings);
    pump->Start();
    // An idle null sink starts pulling only after a while: play until sound comes back.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && chunks.load() < 20) Play(0.5, 10);
    return chunks.load() >= 20;
  }

  void OnChunk(const std::uint8_t* data, std::int32_t size) {
    if (!have_thread_clock.load()) {
      pthread_getcpuclockid(pthread_self(), &packet_thread_clock);
      have_thread_clock = true;
    }
    ++chunks;
    for (std::int32_t i = 0; i + 1 < size; i += 2) {
      std::int16_t sample = 0;
      std::memcpy(&sample, data + i, 2);
      if (std::abs(sample) > 8000) {
        std::int64_t expected = 0;
        loud_at_ns.compare_exchange_strong(
            expected, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        return;
      }
    }
  }

  void Play(double amplitude, int milliseconds) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(48 * milliseconds) * 4);
    for (std::size_t frame = 0; frame < bytes.size() / 4; ++frame) {
      const auto value = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * 1000 * frame / 48000.0));
      std::memcpy(&bytes[frame * 4], &value, 2);
      std::memcpy(&bytes[frame * 4 + 2], &value, 2);
    }
    player->Write(bytes.data(), bytes.size(), std::chrono::milliseconds(200));
  }
};

// Started once for both benchmarks; ended (server included) at exit.
Rig* SharedRig() {
  static std::unique_ptr<Rig> rig = [] {
    auto made = std::make_unique<Rig>();
    if (!made->Start()) made.reset();
    return made;
  }();
  return rig.get();
}

// A game that plays in real time: 5 ms of sound every 5 ms, so little waits
// in the playback queue. The latency is from the write of a loud burst to
// the first chunk that carries it.
void BM_CaptureToCallbackLatency(benchmark::State& state) {
  Rig* rig = SharedRig();
  if (rig == nullptr) return state.SkipWithError("no private PulseAudio server");
  std::atomic<bool> playing{true};
  std::atomic<bool> burst{false};
  std::atomic<std::int64_t> burst_at_ns{0};
  std::thread game([&] {
    auto next = Clock::now();
    while (playing) {
      const bool loud = burst.exchange(false);
      if (loud) {
        burst_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      }
      rig->Play(loud ? 0.9 : 0.0, 5);
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rig->loud_at_ns = 0;
    burst_at_ns = 0;
    burst = true;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while ((rig->loud_at_ns.load() == 0 || burst_at_ns.load() == 0) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (rig->loud_at_ns.load() == 0) {
      state.SkipWithError("the burst never came back");
      break;
    }
    state.SetIterationTime(static_cast<double>(rig->loud_at_ns.load() - burst_at_ns.load()) / 1e9);
  }
  playing = false;
  game.join();
}
BENCHMARK(BM_CaptureToCallbackLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// CPU time of the packet thread over one second of continuous sound.
void BM_PacketThreadCpuPerSecond(benchmark::State& state) {
  Rig* rig = SharedRig();
  if (rig == nullptr || !rig->have_thread_clock.load()) return state.SkipWithError("no private PulseAudio server");
  double cpu_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> playing{true};
    std::thread player([&] {
      while (playing) rig->Play(0.5, 20);
    });
    timespec before{};
    timespec after{};
    clock_gettime(rig->packet_thread_clock, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock_gettime(rig->packet_thread_clock, &after);
    playing = false;
    player.join();
    cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    state.SetIterationTime(cpu_ms / 1e3);
  }
  state.counters["cpu_ms_per_s"] = cpu_ms;
}
BENCHMARK(BM_PacketThreadCpuPerSecond)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
