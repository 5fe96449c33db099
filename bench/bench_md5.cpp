// MD5 of a 64 MiB file: our MD5::DigestFile against OpenSSL's MD5 reading the
// same file in the same 1024-byte blocks. The ratio of the two is printed at
// the end (above 1 means ours is slower).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/MD5.h"

namespace fs = std::filesystem;

namespace {

// 64 * 1,048,576 = 67,108,864 bytes. It is a whole multiple of the 1 MiB chunk, so the writer
// stops exactly at this size after 64 passes.
constexpr size_t kFileSize = 64u << 20;
// Set by main before the benchmarks run, because they take no path argument.
std::string g_path;

// The fixed seed gives the same file contents on every run, so digests and times can be compared
// between runs.
void WriteTestFile(const std::string& path) {
  std::mt19937_64 random(64);
  std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (size_t written = 0; written < kFileSize; written += chunk.size() * 8) {
    for (uint64_t& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size() * 8));
  }
}

// Returns the digest as lower-case hex, the form main compares with our own, or an empty string
// when the file cannot be opened.
std::string OpenSslDigestFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  unsigned char block[1024];
  size_t got;
  // The last block may be short, so the count actually read is hashed and not the block size.
  while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
    EVP_DigestUpdate(context, block, got);
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Two digits and the terminating zero. The padding matters: byte 10 must become "0a", or the
    // text would lose a digit.
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

void BM_Md5DigestFile(benchmark::State& state) {
  for (auto _ : state) {
    // A new object per pass, so its construction is part of the measured time, as the context's
    // creation is on the OpenSSL side.
    Zephorama::GAMESERVER::MD5 md5;
    benchmark::DoNotOptimize(md5.DigestFile(g_path.c_str()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Md5DigestFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenSslMd5File(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenSslDigestFile(g_path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpenSslMd5File)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output as usual, plus the real and CPU time per benchmark for the
// ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Times per iteration in the benchmark's own unit, which is milliseconds for both benchmarks
  // here.
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Keyed by the bare function name, without the suffix that MinTime adds to the displayed
      // name, so main can look it up by the plain name. A later run of the same function replaces
      // the earlier one.
      times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    // The base class still does the printing; without this call the console would show no results.
    ConsoleReporter::ReportRuns(runs);
  }
  // An unknown name gives zeros, which main checks before it divides.
  Times Get(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? Times{} : found->second;
  }

 private:
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::random_device random;
  // The random number keeps runs at the same time from sharing a folder, which is deleted at the
  // end.
  const fs::path folder = fs::temp_directory_path() / ("bench_md5_" + std::to_string(random()));
  fs::create_directories(folder);
  g_path = (folder / "data.bin").string();
  WriteTestFile(g_path);

  Zephorama::GAMESERVER::MD5 md5;
  // Both digests are taken once outside the timing, to show that the two sides compute the same
  // thing.
  const std::string ours = md5.DigestFile(g_path.c_str());
  const std::string reference = OpenSslDigestFile(g_path);
  std::cout << "digest: ours " << ours << ", OpenSSL " << reference
            << (ours == reference ? "" : "  MISMATCH") << std::endl;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours_ms = reporter.Get("BM_Md5DigestFile");
  const auto openssl_ms = reporter.Get("BM_OpenSslMd5File");
  // A filter may leave the OpenSSL benchmark out; its times are then zero and no ratio is printed.
  // With 150 ms against 100 ms the ratio is 1.5.
  if (openssl_ms.real > 0 && openssl_ms.cpu > 0) {
    std::cout << "ratio ours/OpenSSL per 64 MiB file: real " << ours_ms.real / openssl_ms.real
              << " (" << ours_ms.real << " ms vs " << openssl_ms.real << " ms), cpu "
              << ours_ms.cpu / openssl_ms.cpu << " (" << ours_ms.cpu << " ms vs " << openssl_ms.cpu
              << " ms)" << std::endl;
  }
  benchmark::Shutdown();
  fs::remove_all(folder);
  // A mismatch makes the process fail, so a script can notice it without reading the output.
  return ours == reference ? 0 : 1;
}
