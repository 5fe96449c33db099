// A small crash collector: creates the shared block "DmpSharedMemory<id>"
// that the agent's crash handler writes its record into, waits for a record,
// prints it and removes the block.
//
//   CrashCollector <container id> [--size <bytes>] [--timeout-ms <ms>]
//
// Prints "ready <block name>" once the block exists, then either
//   "record pid=<u> tid=<u> pointers=<u> container=<d> text=<s> tail_zero=<0|1>"
// (exit 0) or "timeout" (exit 2). The block starts filled with 0xFF, so
// tail_zero=1 shows that the agent cleared the bytes after the record.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/CrashRecord.h"
#include "platform/shared_memory.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

struct Options {
  long long container_id = 0;
  std::size_t size = zg::kCrashClearedSize;
  long timeout_ms = 60000;
};

bool ParseOptions(int argc, char* argv[], Options& options) {
  if (argc < 2) return false;
  options.container_id = std::strtoll(argv[1], nullptr, 10);
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) {
      options.size = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--timeout-ms") == 0) {
      options.timeout_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return false;
    }
  }
  return options.size > 0;
}

bool TailCleared(const unsigned char* block, std::size_t size) {
  const std::size_t end = size < zg::kCrashClearedSize ? size : zg::kCrashClearedSize;
  for (std::size_t i = zg::kCrashRecordSize; i < end; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

// The agent clears the block and then writes the record: wait for its first
// field, then give the rest a moment to land.
bool WaitForRecord(const unsigned char* block, long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const zg::CrashRecord record = zg::DecodeCrashRecord(block);
    if (record.process_id != 0 && record.process_id != 0xFFFFFFFFu) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: CrashCollector <container id> [--size N] [--timeout-ms N]\n");
    return 1;
  }
  const std::string name = zg::CrashBlockName(options.container_id);
  zp::RemoveSharedMemory(name);  // a block left by an earlier run
  std::optional<zp::SharedMemoryMapping> block = zp::CreateSharedMemory(name, options.size);
  if (!block) {
    std::fprintf(stderr, "cannot create %s\n", name.c_str());
    return 1;
  }
  unsigned char* bytes = block->bytes();
  std::memset(bytes, 0xFF, block->size());
  std::printf("ready %s\n", name.c_str());
  std::fflush(stdout);

  int status = 2;
  if (block->size() >= zg::kCrashRecordSize && WaitForRecord(bytes, options.timeout_ms)) {
    const zg::CrashRecord record = zg::DecodeCrashRecord(bytes);
    std::printf("record pid=%u tid=%u pointers=%u container=%lld text=%s tail_zero=%d\n",
                record.process_id, record.thread_id, record.exception_pointers,
                static_cast<long long>(record.container_id), record.text.c_str(),
                TailCleared(bytes, block->size()) ? 1 : 0);
    status = 0;
  } else {
    std::printf("timeout\n");
  }
  std::fflush(stdout);
  block.reset();  // unmaps
  zp::RemoveSharedMemory(name);
  return status;
}
