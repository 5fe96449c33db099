// What the data channel takes and holds: a delivery over the maximum and the
// pieces after it up to its last one are refused as one message, with its
// size; a message counts against the channel's budget until the peer's
// cumulative acknowledgement passes its last chunk, read from the SCTP
// packets as they go out and come in; the engine's lines are paced.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "libs/rtc_engine/DataChannelSendBudget.h"
#include "libs/rtc_engine/LinePace.h"
#include "libs/rtc_engine/SentMessageLedger.h"
#include "libs/rtc_engine/WholeMessageCheck.h"

namespace {

constexpr std::size_t kMax = jq::WholeMessageCheck::kMaxMessageBytes;
// What usrsctp hands over of a longer message: pieces from its partial
// delivery point (65 536 bytes) on.
constexpr std::size_t kPiece = 66000;

struct Delivery {
  std::size_t size;
  bool taken;
  std::optional<std::uint64_t> refused_bytes;  // a refused message that ends here
};

struct DeliveryCase {
  const char* name;
  std::vector<Delivery> deliveries;
};

TEST(WholeMessageCheck, TakesWholeMessagesAndRefusesALongerOneWithItsPiecesAsOne) {
  const std::vector<DeliveryCase> cases = {
      {"within the maximum", {{1, true, {}}, {kMax, true, {}}, {19, true, {}}}},
      {"the 300 000-byte message's pieces",
       {{kPiece, false, {}}, {kPiece, false, {}}, {kPiece, false, {}}, {kPiece, false, {}}, {36000, false, 300000},
        {19, true, {}}}},
      // With 1024-byte fragments usrsctp's pieces are exactly its delivery
      // point, one byte over the maximum.
      {"pieces at the delivery point", {{65536, false, {}}, {65536, false, {}}, {4096, false, 135168}, {19, true, {}}}},
      {"a last piece as long as the others",
       {{kPiece, false, {}}, {kPiece, false, {}}, {kMax, false, kPiece * 2 + kMax}, {19, true, {}}}},
      // Handed over whole, it cannot be told from a first piece: the next
      // message goes with it, and nothing of either reaches the agent.
      {"over the maximum, handed over whole", {{kMax + 2, false, {}}, {19, false, kMax + 21}, {19, true, {}}}},
  };
  for (const DeliveryCase& c : cases) {
    jq::WholeMessageCheck check;
    for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
      const Delivery& delivery = c.deliveries[i];
      const jq::WholeMessageCheck::Verdict verdict = check.Check(delivery.size);
      EXPECT_EQ(verdict.take, delivery.taken) << c.name << ", delivery " << i;
      EXPECT_EQ(verdict.refused.has_value(), delivery.refused_bytes.has_value()) << c.name << ", delivery " << i;
      if (verdict.refused && delivery.refused_bytes) {
        EXPECT_EQ(verdict.refused->bytes, *delivery.refused_bytes) << c.name << ", delivery " << i;
      }
    }
    EXPECT_FALSE(check.Flush()) << c.name;
  }
}

TEST(WholeMessageCheck, AMessageCutShortByTheChannelsEndIsRefusedAtTheEnd) {
  jq::WholeMessageCheck check;
  EXPECT_FALSE(check.Check(kPiece).take);
  EXPECT_FALSE(check.Check(kPiece).take);
  const std::optional<jq::WholeMessageCheck::Refused> refused = check.Flush();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->bytes, 2 * kPiece);
  EXPECT_EQ(refused->pieces, 2u);
  EXPECT_TRUE(check.Check(19).take);
}

TEST(DataChannelSendBudget, RefusesWhatWouldTakeItOverItsBoundAndTakesItAgainOnceRefunded) {
  jq::DataChannelSendBudget budget(1000);
  EXPECT_TRUE(budget.Charge(600));
  EXPECT_FALSE(budget.Charge(401));
  EXPECT_EQ(budget.Held(), 600u);
  EXPECT_TRUE(budget.Charge(400));
  EXPECT_EQ(budget.Messages(), 2u);
  EXPECT_FALSE(budget.Charge(1));
  budget.Refund(1000, 2);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.Messages(), 0u);
  EXPECT_FALSE(budget.Charge(1001));
  EXPECT_TRUE(budget.MarkOverrun());
  EXPECT_FALSE(budget.MarkOverrun());
  EXPECT_EQ(jq::DataChannelSendBudget::ChargeOf(24), 24 + jq::DataChannelSendBudget::kMessageCost);
}

// SCTP packets as the association writes them.
class Packet {
 public:
  Packet() : bytes_(12, 0) {}
  // A DATA chunk: flags 1 ends a message, 2 begins one.
  Packet& Data(std::uint32_t tsn, std::uint8_t flags, std::uint32_t ppid = jq::SentMessageLedger::kBinaryPpid,
               std::size_t payload = 5) {
    Chunk(0, flags, 16 + payload);
    Put32(tsn);
    Put16(1);  // stream
    Put16(0);  // sequence
    Put32(ppid);
    bytes_.insert(bytes_.end(), payload, 0x5a);
    Pad();
    return *this;
  }
  Packet& Sack(std::uint32_t cumulative) {
    Chunk(3, 0, 16);
    Put32(cumulative);
    Put32(0);  // window
    Put32(0);  // no gaps, no duplicates
    return *this;
  }
  Packet& Raw(std::vector<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  void Chunk(std::uint8_t type, std::uint8_t flags, std::size_t length) {
    bytes_.push_back(type);
    bytes_.push_back(flags);
    Put16(static_cast<std::uint16_t>(length));
  }
  void Put16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value));
  }
  void Put32(std::uint32_t value) {
    Put16(static_cast<std::uint16_t>(value >> 16));
    Put16(static_cast<std::uint16_t>(value));
  }
  void Pad() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  std::vector<std::uint8_t> bytes_;
};

class SentMessageLedgerTest : public ::testing::Test {
 protected:
  void HandOver(std::size_t charge) {
    ASSERT_TRUE(budget_->Charge(charge));
    ledger_.HandedOver(charge);
  }
  void Out(const Packet& packet) { ledger_.Outgoing(packet.data(), packet.size()); }
  void In(const Packet& packet) { ledger_.Incoming(packet.data(), packet.size()); }

  std::shared_ptr<jq::DataChannelSendBudget> budget_ = std::make_shared<jq::DataChannelSendBudget>();
  jq::SentMessageLedger ledger_{budget_};
};

TEST_F(SentMessageLedgerTest, AMessageIsHeldUntilTheAcknowledgementPassesItsLastChunk) {
  HandOver(100);  // in three chunks
  HandOver(200);  // in one
  HandOver(300);  // not sent yet
  Out(Packet().Data(10, 2).Data(11, 0));
  Out(Packet().Data(12, 1).Data(13, 3));
  In(Packet().Sack(11));
  EXPECT_EQ(budget_->Held(), 600u) << "acknowledged up to the middle of the first message";
  In(Packet().Sack(12));
  EXPECT_EQ(budget_->Held(), 500u);
  EXPECT_EQ(budget_->Messages(), 2u);
  In(Packet().Sack(13));
  EXPECT_EQ(budget_->Held(), 300u);
  // A message that never went out is never given back, whatever the peer claims.
  In(Packet().Sack(1000));
  EXPECT_EQ(budget_->Held(), 300u);
  Out(Packet().Data(14, 3));
  In(Packet().Sack(14));
  EXPECT_EQ(budget_->Held(), 0u);
}

TEST_F(SentMessageLedgerTest, RetransmissionsControlAndEmptyMessagesAreNotCountedAndTsnsWrap) {
  HandOver(100);
  HandOver(200);
  Out(Packet().Data(0xfffffffe, 3).Data(0xffffffff, 3, /*control*/ 50).Data(0, 3, /*empty binary*/ 57));
  Out(Packet().Data(0xfffffffe, 3));  // sent again
  Out(Packet().Data(1, 3));
  In(Packet().Sack(0xfffffffe));
  EXPECT_EQ(budget_->Held(), 200u);
  In(Packet().Sack(0));
  EXPECT_EQ(budget_->Held(), 200u);
  In(Packet().Sack(1));
  EXPECT_EQ(budget_->Held(), 0u);
}

TEST_F(SentMessageLedgerTest, MalformedPacketsAreReadNoFurtherThanTheirWholeChunks) {
  HandOver(100);
  Out(Packet().Data(5, 3));
  // Too short for a header, a chunk longer than the packet, a chunk shorter
  // than its own header: nothing read past them, nothing given back.
  const std::vector<std::uint8_t> header_only(12, 0);
  ledger_.Incoming(header_only.data(), 8);
  In(Packet().Raw({3, 0, 0, 200, 0, 0, 0, 5}));
  In(Packet().Raw({3, 0, 0, 2}).Sack(5));
  EXPECT_EQ(budget_->Held(), 100u);
  ledger_.Incoming(nullptr, 100);
  In(Packet().Sack(5));
  EXPECT_EQ(budget_->Held(), 0u);
}

TEST(LinePace, TheFirstLineGoesAtOnceLaterOnesOnceASecondWithTheirCount) {
  jq::LinePace pace;
  EXPECT_EQ(pace.Admit(5000), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(pace.Admit(5001));
  EXPECT_FALSE(pace.Admit(5999));
  EXPECT_EQ(pace.Admit(6000), std::optional<std::uint64_t>(3));
  EXPECT_EQ(pace.Admit(9000), std::optional<std::uint64_t>(1));
}

}  // namespace
