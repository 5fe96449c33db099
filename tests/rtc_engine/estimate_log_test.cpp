// The log's account of the estimate: each cut and rise once with its
// cause, growth gathered into a line a second, no flood of lines when the
// estimate changes at every report.
#include "libs/rtc_engine/EstimateLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using jq::EstimateCause;

// Fills only the four fields that each kind of change has. The queue, link, sent and loss figures
// keep their defaults, so a test sets just those its cause prints.
jq::EstimateChange Change(std::int64_t at_ms, std::int64_t from_bps, std::int64_t to_bps, EstimateCause cause) {
  jq::EstimateChange change;
  change.at_ms = at_ms;
  change.from_bps = from_bps;
  change.to_bps = to_bps;
  change.cause = cause;
  return change;
}

// Checks the exact wording for five causes. "Cut" or "raised" follows from comparing the two
// rates, and bits per second are printed as kbit/s, so 6000000 to 1800000 reads "6000 -> 1800".
TEST(EstimateLog, EachChangeSaysWhatCausedIt) {
  jq::EstimateChange delay = Change(0, 6000000, 1800000, EstimateCause::kDelay);
  delay.queue_ms = 85;
  delay.link_bps = 2000000;
  jq::EstimateChange calm = Change(0, 6000000, 5100000, EstimateCause::kDelayAppLimited);
  calm.queue_ms = 250;
  calm.sent_bps = 40000;
  jq::EstimateChange loss = Change(0, 2000000, 1500000, EstimateCause::kLoss);
  // A share between 0 and 1, printed as a percentage: 0.5 becomes "50 %".
  loss.lost_share = 0.5;
  const struct {
    jq::EstimateChange change;
    const char* text;
  } cases[] = {
      {delay, "bandwidth estimate cut 6000 -> 1800 kbit/s: the delay trend (a queue of 85 ms, the link carried "
              "2000 kbit/s)"},
      {calm, "bandwidth estimate cut 6000 -> 5100 kbit/s: the delay trend (a queue of 250 ms) while the encoder sent "
             "40 kbit/s, well below the estimate: a share of the estimate, not what got through"},
      {loss, "bandwidth estimate cut 2000 -> 1500 kbit/s: loss (50 % of the packets)"},
      {Change(0, 3000000, 6000000, EstimateCause::kProbe),
       "bandwidth estimate raised 3000 -> 6000 kbit/s: a probe's result"},
      {Change(0, 6000000, 4000000, EstimateCause::kBounds),
       "bandwidth estimate cut 6000 -> 4000 kbit/s: the order's bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(jq::EstimateLog::Text(c.change), c.text);

  // Probe and drain notes go through a log object because their text comes out of TakeLines. Both
  // are due at once, at time 0, in the order they were noted.
  jq::EstimateLog log;
  jq::ProbeOutcome outcome;
  outcome.target_bps = 4000000;
  outcome.found_bps = 2100000;
  log.NoteProbe(outcome, 1800000);
  log.NoteDrain(1200000, 1800000, 210);
  EXPECT_EQ(log.TakeLines(0),
            (std::vector<std::string>{
                "bandwidth probe at 4000 kbit/s: the link carried 2100 kbit/s; the estimate is 1800 kbit/s",
                "bandwidth: the encoder gets 1200 kbit/s, below the estimate of 1800 kbit/s, while a queue of 210 ms "
                "drains"}));
}

TEST(EstimateLog, GrowthIsOneLineASecondAndACutFlushesItFirst) {
  jq::EstimateLog log;
  // Nine rises, at 0 to 800 ms, each starting where the one before ended. The last goes from
  // 2800000 to 2900000, so the gathered line must span 2000 -> 2900.
  for (std::int64_t at = 0; at < 900; at += 100) {
    log.Note(Change(at, 2000000 + at * 1000, 2100000 + at * 1000, EstimateCause::kGrowth));
  }
  // Growth is held until a second after its first rise at 0 ms, so 900 ms is too early and 1000 ms
  // is due.
  EXPECT_TRUE(log.TakeLines(900).empty());
  EXPECT_EQ(log.TakeLines(1000), std::vector<std::string>{
                                     "bandwidth estimate raised 2000 -> 2900 kbit/s: growth while the queue stays flat "
                                     "and almost nothing is lost"});
  log.Note(Change(1100, 2900000, 3000000, EstimateCause::kGrowth));
  // The cut comes only 100 ms after the new rise. It must push the held growth out ahead of
  // itself, or the log would show a cut from 3000 before the rise that reached it.
  log.Note(Change(1200, 3000000, 2000000, EstimateCause::kLoss));
  const std::vector<std::string> lines = log.TakeLines(1200);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("raised 2900 -> 3000"), std::string::npos);
  EXPECT_NE(lines[1].find("cut 3000 -> 2000"), std::string::npos);
}

TEST(EstimateLog, AFloodOfChangesIsPacedAndTheRestCounted) {
  jq::EstimateLog log;
  // Forty cuts in the same millisecond, each 1 kbit/s and starting where the last ended.
  for (int i = 0; i < 40; ++i) log.Note(Change(0, 3000000 - i * 1000, 2999000 - i * 1000, EstimateCause::kDelay));
  std::vector<std::string> lines = log.TakeLines(0);
  EXPECT_EQ(lines.size(), 5u);
  // Of the 40 changes, 20 are dropped and counted on the first line that does come out; five of
  // the other 20 are handed over now.
  EXPECT_NE(lines.front().find("(20 earlier changes not logged)"), std::string::npos) << lines.front();
  EXPECT_TRUE(log.TakeLines(999).empty());
  // The next five come a full second after the first five, not at 999 ms.
  lines = log.TakeLines(1000);
  EXPECT_EQ(lines.size(), 5u);
}

}  // namespace
