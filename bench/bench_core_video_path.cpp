// Encoded frames through the whole core path: the proxy's callback entry,
// the IO handler's output gate, the core's frame handler, the session
// handler and the engine's SendVideo, with 100 KB frames. Beside it, a bare
// chain of four function calls as the floor. Reported: frames per second
// and the added latency per frame (p50, p99) from the callback to the engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "GSINNER.pb.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "src/CGSIOHandler.h"
#include "src/GameServer.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 100 * 1024;

// The engine's door: notes when each frame arrived.
class TimingEngine : public zg::IRtcEngineWrapper {
 public:
  bool LoadRtcLibrary() override { return true; }
  void Release() override {}
  bool SendMessage(std::int64_t, const std::string&) override { return true; }
  bool SendVideo(std::int64_t, std::int32_t, const NUX::PROTOCOLS::EncodedVideoStream& frame) override {
    arrived = Clock::now();
    bytes += frame.frame_data().size();
    return true;
  }
  Clock::time_point arrived;
  std::uint64_t bytes = 0;
};

NUX::PROTOCOLS::EncodedVideoStream Frame() {
  NUX::PROTOCOLS::EncodedVideoStream frame;
  frame.set_stream_index(1);
  frame.set_stream_enc_type(static_cast<NUX::PROTOCOLS::StreamEncType>(1));
  frame.set_frame_data(std::string(kFrameBytes, '\x42'));
  return frame;
}

void ReportLatency(benchmark::State& state, std::vector<double>& latencies_ns) {
  if (latencies_ns.empty()) return;
  std::sort(latencies_ns.begin(), latencies_ns.end());
  const auto at = [&](double q) { return latencies_ns[static_cast<std::size_t>(q * (latencies_ns.size() - 1))]; };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// A core with its real IO handler and session handler; the other
// components are the agent's own, never started.
struct CorePath {
  CorePath() {
    zg::GameServerOptions options;
    options.components.client_business_handler = [this](zg::IClientBusinessOwner& owner) {
      auto made = std::make_unique<TimingEngine>();
      engine = made.get();
      handler = std::make_shared<zg::ClientBusinessHandler>(owner, std::move(made));
      return handler;
    };
    options.components.io_handler = [this](zg::GameServer& owner) {
      io = std::make_shared<zg::CGSIOHandler>(owner, zg::CGSIOHandlerOptions{});
      return io;
    };
    options.components.msg_sdk_manager = [] {
      return std::make_shared<zg::CMsgSDKManager>("/nonexistent/msg_sdk_host_x86.so");
    };
    server = std::make_unique<zg::GameServer>(std::move(options));
    zg::GSInitParam param;
    param.container_id = 17;
    param.start_mode = 1;
    param.control_event_handle_interval = 10;
    param.fps_check_interval = 0;
    param.client_net.buf_cache_size = 8;
    param.indexer.indexer_url = "ws://127.0.0.1:9/";
    param.indexer.refresh_url = "http://127.0.0.1:9/token";
    param.indexer.register_heartbeat_interval = 10000;
    std::int32_t code = 0;
    ready = server->InitializeGS(&param, &code);
    auto& contexts = handler->Contexts();
    contexts.Start(false, 1, 1);
    auto player = contexts.NewClientContext();
    player->EditOnline([](NUX::PROTOCOLS::ClientOnline& online) { online.set_cid(4242); });
    NUX::PROTOCOLS::ClientOnline_R reply;
    ready = ready && contexts.SettleOnlineCC(player, reply);
    server->RegisterProxyCallbacks(callbacks);
    io->ResumeOutput();
  }
  ~CorePath() { handler->Stop(); }

  bool ready = false;
  TimingEngine* engine = nullptr;
  std::shared_ptr<zg::ClientBusinessHandler> handler;
  std::shared_ptr<zg::CGSIOHandler> io;
  std::unique_ptr<zg::GameServer> server;
  zg::GameProxyCallbacks callbacks;
};

void BM_CorePathToSendVideo(benchmark::State& state) {
  CorePath path;
  if (!path.ready) {
    state.SkipWithError("the core did not initialise");
    return;
  }
  NUX::PROTOCOLS::EncodedVideoStream frame = Frame();
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  for (auto _ : state) {
    const auto sent = Clock::now();
    path.callbacks.encoded_video(frame);
    latencies.push_back(std::chrono::duration<double, std::nano>(path.engine->arrived - sent).count());
  }
  if (path.engine->bytes != state.iterations() * kFrameBytes) state.SkipWithError("frames did not reach the engine");
  ReportLatency(state, latencies);
}
BENCHMARK(BM_CorePathToSendVideo);

// The floor: four plain calls through std::function, as many hops as the
// core path has, ending in the same kind of sink.
void BM_BareCallChainFloor(benchmark::State& state) {
  TimingEngine engine;
  std::function<void(NUX::PROTOCOLS::EncodedVideoStream&)> hop4 = [&](NUX::PROTOCOLS::EncodedVideoStream& f) {
    engine.SendVideo(1, 1, f);
  };
  std::function<void(NUX::PROTOCOLS::EncodedVideoStream&)> hop3 = [&](NUX::PROTOCOLS::EncodedVideoStream& f) { hop4(f); };
  std::function<void(NUX::PROTOCOLS::EncodedVideoStream&)> hop2 = [&](NUX::PROTOCOLS::EncodedVideoStream& f) { hop3(f); };
  std::function<void(NUX::PROTOCOLS::EncodedVideoStream&)> hop1 = [&](NUX::PROTOCOLS::EncodedVideoStream& f) { hop2(f); };
  NUX::PROTOCOLS::EncodedVideoStream frame = Frame();
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  for (auto _ : state) {
    const auto sent = Clock::now();
    hop1(frame);
    latencies.push_back(std::chrono::duration<double, std::nano>(engine.arrived - sent).count());
  }
  ReportLatency(state, latencies);
}
BENCHMARK(BM_BareCallChainFloor);

}  // namespace

BENCHMARK_MAIN();
