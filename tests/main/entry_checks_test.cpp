// The start-up decisions on their own: start-option validation, the clock
// guard's arithmetic, the exit-code mapping and the texts built from the data.
#include <gtest/gtest.h>

#include <functional>

#include "main/StartupChecks.h"
#include "platform/terminal_title.h"

namespace zg = Zephorama::GAMESERVER;

namespace {

// Start parameters that pass the check as they stand. Each table row starts from these, so a
// refusal can be put down to what that row changed.
zg::StartParams ValidGameStart() {
  zg::StartParams params;
  params.start_mode = "START_GAME";
  params.proc_mode = "PROC_NORMAL";
  params.container_id = 123;
  params.game = 7;
  return params;
}

struct ValidationCase {
  const char* name;
  std::function<void(zg::StartParams&)> change;
  bool accepted;
};

TEST(EntryChecks, StartParamsValidation) {
  const ValidationCase cases[] = {
      {"valid game start", [](zg::StartParams&) {}, true},
      {"idle without game", [](zg::StartParams& p) { p.start_mode = "START_IDLE"; p.game = -1; },
       true},
      {"auto login passes here", [](zg::StartParams& p) { p.start_mode = "START_AUTO_LOGIN"; },
       true},
      {"negative container id", [](zg::StartParams& p) { p.container_id = -7; }, true},
      {"vm", [](zg::StartParams& p) { p.proc_mode = "PROC_VM"; }, true},
      {"input device 1", [](zg::StartParams& p) { p.inputdevice = 1; }, true},
      {"game mode without game", [](zg::StartParams& p) { p.game = -1; }, false},
      {"container id -1", [](zg::StartParams& p) { p.container_id = -1; }, false},
      {"addonparam", [](zg::StartParams& p) { p.addonparam = "x"; }, false},
      {"playeraccount", [](zg::StartParams& p) { p.playeraccount = "x"; }, false},
      {"playerpwd", [](zg::StartParams& p) { p.playerpwd = "x"; }, false},
      {"empty proc mode", [](zg::StartParams& p) { p.proc_mode.clear(); }, false},
      {"lower-case proc mode", [](zg::StartParams& p) { p.proc_mode = "proc_normal"; }, false},
      {"empty start mode", [](zg::StartParams& p) { p.start_mode.clear(); }, false},
      {"unknown start mode", [](zg::StartParams& p) { p.start_mode = "START_game"; }, false},
      {"input device 2", [](zg::StartParams& p) { p.inputdevice = 2; }, false},
      {"input device -1", [](zg::StartParams& p) { p.inputdevice = -1; }, false},
  };
  for (const ValidationCase& test : cases) {
    // A fresh object for each row: a change left over from an earlier row, such as the idle mode,
    // would decide later verdicts.
    zg::StartParams params = ValidGameStart();
    test.change(params);
    EXPECT_EQ(zg::StartParamsAcceptable(true, params), test.accepted) << test.name;
  }
  // With false as the first argument even good parameters are refused, so the flag counts on its
  // own.
  EXPECT_FALSE(zg::StartParamsAcceptable(false, ValidGameStart()));
}

TEST(EntryChecks, ClockGuardCountsWholeDaysAhead) {
  // Times count in units of 100 ns, so a second is 10,000,000 of them and the limit of 172,800
  // seconds, two days, is 1,728,000,000,000.
  constexpr std::uint64_t kSecond = 10000000;
  constexpr std::uint64_t kNow = 133000000000000000ull;
  EXPECT_FALSE(zg::ClockGuardTrips(kNow, kNow));
  // An executable older than the clock must pass. The times are unsigned, so a plain
  // written-minus-now would wrap round to a huge lead here.
  EXPECT_FALSE(zg::ClockGuardTrips(kNow - 30 * 86400 * kSecond, kNow));  // written long ago
  EXPECT_FALSE(zg::ClockGuardTrips(kNow + 47 * 3600 * kSecond, kNow));
  // One unit short of 48 hours is still one whole day ahead and passes; the next line adds that
  // unit, reaches two whole days and trips the guard.
  EXPECT_FALSE(zg::ClockGuardTrips(kNow + 172800 * kSecond - 1, kNow));
  EXPECT_TRUE(zg::ClockGuardTrips(kNow + 172800 * kSecond, kNow));
  EXPECT_TRUE(zg::ClockGuardTrips(kNow + 400 * 86400 * kSecond, kNow));
}

TEST(EntryChecks, StartupFailureExitCodes) {
  // These two codes have exit codes of their own; the loop below takes other codes around them, a
  // negative one and zero, which end as -1.
  EXPECT_EQ(zg::ExitCodeForStartupFailure(68), -4);
  EXPECT_EQ(zg::ExitCodeForStartupFailure(66), -3);
  for (std::int32_t code : {-2, 65, 72, 74, 0}) {
    EXPECT_EQ(zg::ExitCodeForStartupFailure(code), -1) << code;
  }
}

TEST(EntryChecks, TextsFromTheInitialisationData) {
  zg::GSInitParam param;
  param.container_id = 123;
  param.start_mode = 2;
  param.gsdesktop = "Default";
  EXPECT_EQ(zg::DescribeInitParam(param),
            "ZEB Info, ZEB ID: 123,Start mode: 2,Is in VM: 0,Desktop:Default");
  // The same object is changed and described again: start_mode and gsdesktop keep their values, so
  // the second text differs just in the id and the VM flag, printed as 1.
  param.is_in_vm = true;
  param.container_id = -4;
  EXPECT_EQ(zg::DescribeInitParam(param),
            "ZEB Info, ZEB ID: -4,Start mode: 2,Is in VM: 1,Desktop:Default");
  EXPECT_EQ(zg::ConsoleTitle(123), "GameServer.exe: GSID=123");
  // A control character in the title cannot end the escape early.
  EXPECT_EQ(Zephorama::platform::TerminalTitleEscape("GSID=1\a\x1b]x"), "\x1b]0;GSID=1]x\a");
}

}  // namespace
