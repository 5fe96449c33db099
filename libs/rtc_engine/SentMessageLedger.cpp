/*
 * Charges move through two queues under one lock. HandedOver puts a charge in waiting_, Outgoing
 * pairs the oldest one with the TSN of a message's ending chunk and moves it to unacknowledged_,
 * and Incoming takes it off and refunds it. HandedOver has to come before that ending chunk goes
 * out, since a chunk that finds waiting_ empty is passed over.
 */
#include "libs/rtc_engine/SentMessageLedger.h"

#include <utility>

namespace jq {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChunkHeader = 4;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kEndingFragment = 0x01;
constexpr std::size_t kDataHeader = 16;  // chunk header, TSN, stream, sequence, payload protocol
constexpr std::size_t kSackHeader = 16;  // chunk header, cumulative TSN, window, gap and duplicate counts

std::uint32_t Be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

std::uint16_t Be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Serial number arithmetic on TSNs (they wrap).
bool After(std::uint32_t a, std::uint32_t b) { return a != b && static_cast<std::uint32_t>(a - b) < 0x80000000u; }

// Calls `each(type, flags, chunk, length)` for every whole chunk of the packet.
template <class Each>
void ForEachChunk(const std::uint8_t* packet, std::size_t size, Each each) {
  if (packet == nullptr || size < kCommonHeader) return;
  std::size_t at = kCommonHeader;
  while (size - at >= kChunkHeader) {
    const std::size_t length = Be16(packet + at + 2);
    if (length < kChunkHeader || length > size - at) return;
    each(packet[at], packet[at + 1], packet + at, length);
    // The length field leaves out the padding to four bytes: a length of 17 moves on by 20. The
    // check that follows keeps size - at from wrapping below zero when the last chunk's padding is
    // missing.
    at += (length + 3) & ~std::size_t{3};
    if (at >= size) return;
  }
}

}  // namespace

SentMessageLedger::SentMessageLedger(std::shared_ptr<DataChannelSendBudget> budget) : budget_(std::move(budget)) {}

void SentMessageLedger::HandedOver(std::size_t charge) {
  std::lock_guard<std::mutex> guard(lock_);
  waiting_.push_back(charge);
}

void SentMessageLedger::Outgoing(const std::uint8_t* packet, std::size_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  ForEachChunk(packet, size, [this](std::uint8_t type, std::uint8_t flags, const std::uint8_t* chunk, std::size_t length) {
    if (type != kData || length < kDataHeader) return;
    const std::uint32_t tsn = Be32(chunk + 4);
    // A retransmission was counted when it first went out.
    if (newest_tsn_ && !After(tsn, *newest_tsn_)) return;
    newest_tsn_ = tsn;
    // A message split over several chunks takes its charge only at the chunk with the ending flag,
    // so earlier fragments leave waiting_ alone.
    if (!(flags & kEndingFragment) || Be32(chunk + 12) != kBinaryPpid || waiting_.empty()) return;
    unacknowledged_.push_back({tsn, waiting_.front()});
    waiting_.pop_front();
  });
}

void SentMessageLedger::Incoming(const std::uint8_t* packet, std::size_t size) {
  std::size_t refund = 0;
  std::size_t messages = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ForEachChunk(packet, size, [&](std::uint8_t type, std::uint8_t, const std::uint8_t* chunk, std::size_t length) {
      if (type != kSack || length < kSackHeader) return;
      const std::uint32_t acknowledged = Be32(chunk + 4);
      // One acknowledgement can settle several messages, oldest first. The comparison holds across
      // the wrap: an acknowledged TSN of 1 covers a last_tsn of 0xFFFFFFFF, as their difference
      // 0xFFFFFFFE is not below 0x80000000.
      while (!unacknowledged_.empty() && !After(unacknowledged_.front().last_tsn, acknowledged)) {
        refund += unacknowledged_.front().charge;
        ++messages;
        unacknowledged_.pop_front();
      }
    });
  }
  // Refunded in one call after lock_ is released, so the budget's code never runs under this
  // ledger's lock.
  if (messages > 0) budget_->Refund(refund, messages);
}

}  // namespace jq
