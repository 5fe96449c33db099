// Runtime log lines per second through LogMessage (a RuntimeLog, async, to a
// temporary file) against a bare spdlog async logger with the same pattern,
// the same flush level and the same message, in the same run. Both share the
// logging library's worker, so a full queue makes the writer wait in both.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/LogMessage.h"
#include "common/RuntimeLog.h"

namespace zg = Zephorama::GAMESERVER;
namespace fs = std::filesystem;

namespace {

fs::path BenchFolder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("zeb_bench_runtime_log_" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

std::shared_ptr<zg::BaseLog> RuntimeLogger() {
  static const std::shared_ptr<zg::BaseLog> log = [] {
    auto runtime = std::make_shared<zg::RuntimeLog>();
    runtime->Init((BenchFolder() / "runtime.log").c_str(), "bench_runtime", 0, true);
    runtime->SetModuleName("zeb-x86");
    zg::LogContext context;
    context.cid = 123;
    context.sid = 4567890123LL;
    context.gameid = 1001;
    context.uid = "player-1";
    runtime->SetContext(context);
    return std::shared_ptr<zg::BaseLog>(runtime);
  }();
  return log;
}

std::shared_ptr<spdlog::logger> BareLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto bare = spdlog::basic_logger_mt<spdlog::async_factory>("bench_bare", (BenchFolder() / "bare.log").string());
    bare->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n"));
    bare->set_level(spdlog::level::trace);
    bare->flush_on(spdlog::level::debug);
    return bare;
  }();
  return logger;
}

void BM_RuntimeLogMessage(benchmark::State& state) {
  const auto log = RuntimeLogger();
  std::int64_t frame = 0;
  for (auto _ : state) zg::LogMessage(log, 2) << "[Bench::Run] encoded frame " << ++frame;
  state.SetItemsProcessed(state.iterations());
}

void BM_BareSpdlogAsync(benchmark::State& state) {
  const auto logger = BareLogger();
  std::int64_t frame = 0;
  for (auto _ : state) logger->info("[Bench::Run] encoded frame {}", ++frame);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RuntimeLogMessage)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareSpdlogAsync)->MinTime(2.0)->UseRealTime();

// Prints the ratio of the two rates after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatio() const {
    const auto ours = rates_.find("BM_RuntimeLogMessage/min_time:2.000/real_time");
    const auto bare = rates_.find("BM_BareSpdlogAsync/min_time:2.000/real_time");
    if (ours == rates_.end() || bare == rates_.end() || bare->second <= 0) return;
    std::printf("runtime lines/s %.0f, bare spdlog lines/s %.0f, ratio %.3f\n", ours->second, bare->second,
                ours->second / bare->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  spdlog::shutdown();  // drains the queue before the files go
  reporter.PrintRatio();
  std::error_code ignored;
  fs::remove_all(BenchFolder(), ignored);
  return 0;
}
