// Hands URLs to the agent through its shared-memory URL channel, as the
// game-side writer does: for each URL it waits for the ack event, writes one
// block (little-endian 32-bit length, then the bytes) and sets the data event.
// After the last block it waits until the agent has read it.
//
// Usage: UrlChannelWriter <block name> <data event name> <ack event name> <url>...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace {

namespace zp = Zephorama::platform;

constexpr int kExitDelivered = 0;
constexpr int kExitUsage = 1;
constexpr int kExitOpenFailed = 2;
constexpr int kExitNotAcknowledged = 3;
constexpr int kExitUrlTooLong = 4;

constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kLengthSize = 4;
constexpr std::chrono::milliseconds kAckTimeout{5000};

void WriteBlock(const zp::SharedMemoryMapping& block, const std::string& url) {
  auto* bytes = block.bytes();
  const auto length = static_cast<std::uint32_t>(url.size());
  for (std::size_t i = 0; i < kLengthSize; ++i) bytes[i] = static_cast<unsigned char>(length >> (8 * i));
  std::memcpy(bytes + kLengthSize, url.data(), url.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <block> <data event> <ack event> <url>...\n", argv[0]);
    return kExitUsage;
  }
  std::optional<zp::SharedMemoryMapping> block = zp::OpenSharedMemory(argv[1]);
  if (!block) block = zp::CreateSharedMemory(argv[1], kBlockSize);
  if (!block || block->size() < kBlockSize) return kExitOpenFailed;
  auto data_event = zp::NamedEvent::OpenOrCreate(argv[2], false);
  auto ack_event = zp::NamedEvent::OpenOrCreate(argv[3], true);
  if (!data_event || !ack_event) return kExitOpenFailed;

  for (int i = 4; i < argc; ++i) {
    const std::string url = argv[i];
    if (url.size() > kBlockSize - kLengthSize) return kExitUrlTooLong;
    // Taking the ack also resets it until the reader has read this block.
    if (ack_event->WaitFor(kAckTimeout) != zp::EventWaitResult::kSignalled) return kExitNotAcknowledged;
    WriteBlock(*block, url);
    data_event->Set();
  }
  if (ack_event->WaitFor(kAckTimeout) != zp::EventWaitResult::kSignalled) return kExitNotAcknowledged;
  ack_event->Set();  // leave the channel ready for the next writer
  return kExitDelivered;
}
