/*
 * Checks how command line arguments become a StartParams and how the same line is echoed with its
 * password hidden. Parse runs the real parser with both output streams captured, and Masked calls
 * the echo function alone. A refused line shows in three ways: a false result, the option
 * description on standard output, and parameters left at their defaults. The parser and the mask
 * have to agree on which arguments reach playerpwd, since one that the mask overlooked would be
 * echoed in plain text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "main/StartParams.h"

namespace zg = Zephorama::GAMESERVER;

namespace {

// ok has no initial value of its own, so it means nothing until Parse has set it.
struct ParseOutcome {
  bool ok;
  zg::StartParams params;
  std::string out;  // standard output
  std::string err;  // debugger output
};

// Puts a program path in front, as argv[0], and parses the rest into fresh parameters. The
// pointers are passed on without copying the text, which is enough here because the tests hand in
// string literals.
ParseOutcome Parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"/opt/zeb/GameServer"};
  argv.insert(argv.end(), args.begin(), args.end());
  ParseOutcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome.ok = zg::ParseStartParams(static_cast<int>(argv.size()), argv.data(), outcome.params);
  // Both captures must be ended before the next call, because gtest allows one at a time for each
  // stream.
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.out = testing::internal::GetCapturedStdout();
  return outcome;
}

std::string Masked(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"GameServer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zg::MaskedCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The heading of the option list serves as the sign that the description was printed.
bool PrintedDescription(const ParseOutcome& outcome) {
  return outcome.out.find("Allowed options:") != std::string::npos;
}

}  // namespace

// The ids start at -1, so 0 remains usable as a real value, while inputdevice starts at 0.
TEST(StartParams, DefaultsBeforeParsing) {
  const zg::StartParams params;
  EXPECT_EQ(params.container_id, -1);
  EXPECT_EQ(params.game, -1);
  EXPECT_EQ(params.inputdevice, 0);
  EXPECT_EQ(params.nvgpubusid, -1);
  EXPECT_EQ(params.gsdesktop, "Default");
  EXPECT_TRUE(params.start_mode.empty() && params.proc_mode.empty() && params.logdir.empty());
  EXPECT_FALSE(params.rawvideotoenc || params.siminputtest || params.debugfortest ||
               params.testuds);
}

// Mixes the "--name value" and "--name=value" forms, and gives the four switches the words yes,
// on, 1 and true, so each spelling is tried once.
TEST(ParseStartParams, FullCommandLineFillsEveryField) {
  const ParseOutcome outcome =
      Parse({"--start_mode", "START_GAME", "--proc_mode=PROC_VM", "--container_id", "123456789",
             "--game", "42", "--logdir", "/var/log/zeb", "--exkit", "dlc1", "--rawvideotoenc",
             "yes", "--siminputtest=on", "--debugfortest", "1", "--testuds=true",
             "--inputdevice", "1", "--nvgpubusid", "3", "--gsdesktop", "Desk2"});
  ASSERT_TRUE(outcome.ok);
  const zg::StartParams& p = outcome.params;
  EXPECT_EQ(p.start_mode, "START_GAME");
  EXPECT_EQ(p.proc_mode, "PROC_VM");
  EXPECT_EQ(p.container_id, 123456789);
  EXPECT_EQ(p.game, 42);
  EXPECT_EQ(p.logdir, "/var/log/zeb");
  EXPECT_EQ(p.exkit, "dlc1");
  EXPECT_TRUE(p.rawvideotoenc && p.siminputtest && p.debugfortest && p.testuds);
  EXPECT_EQ(p.inputdevice, 1);
  EXPECT_EQ(p.nvgpubusid, 3);
  EXPECT_EQ(p.gsdesktop, "Desk2");
  EXPECT_FALSE(PrintedDescription(outcome));
}

TEST(ParseStartParams, OptionCasesAndTheirOutcomes) {
  struct Case {
    const char* what;
    std::initializer_list<const char*> args;
    bool ok;
  };
  // The two large numbers are 2^32 and 2^63, the latter one past the highest signed 64-bit value.
  // "--player" could mean playeraccount or playerpwd and is refused, while "--container" fits
  // container_id alone and is accepted.
  const Case cases[] = {
      {"no arguments", {}, true},
      {"unknown option", {"--foo", "1"}, false},
      {"game given twice", {"--game", "1", "--game", "2"}, false},
      {"game not a number", {"--game", "abc"}, false},
      {"game beyond 32 bits", {"--game", "4294967296"}, false},
      {"container id beyond 64 bits", {"--container_id", "9223372036854775808"}, false},
      {"bool without value at the end", {"--rawvideotoenc"}, false},
      {"bool not a truth value", {"--rawvideotoenc", "maybe"}, false},
      {"ambiguous prefix", {"--player", "x"}, false},
      {"value missing", {"--start_mode"}, false},
      {"positional argument (ignored)", {"START_GAME"}, true},
      {"negative container id", {"--container_id", "-7"}, true},
      {"unique prefix", {"--container", "5"}, true},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = Parse(c.args);
    EXPECT_EQ(outcome.ok, c.ok) << c.what;
    // The description is printed exactly when the command line is refused.
    EXPECT_EQ(PrintedDescription(outcome), !c.ok) << c.what;
  }
}

TEST(ParseStartParams, RefusedCommandLineLeavesEveryDefault) {
  // The first two options are valid and the third is not. Their values must not remain in the
  // result, so a caller never sees a half-filled StartParams.
  const ParseOutcome outcome =
      Parse({"--start_mode", "START_GAME", "--container_id", "9", "--game", "x"});
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.params.start_mode.empty());
  EXPECT_EQ(outcome.params.container_id, -1);
}

TEST(ParseStartParams, ValueFormsAndPrefixes) {
  EXPECT_EQ(Parse({"--container", "5"}).params.container_id, 5);
  EXPECT_EQ(Parse({"--container_id", "-7"}).params.container_id, -7);
  EXPECT_TRUE(Parse({"--rawvideotoenc=1"}).params.rawvideotoenc);
  EXPECT_TRUE(Parse({"--rawvideotoenc", "true"}).params.rawvideotoenc);
  EXPECT_FALSE(Parse({"--rawvideotoenc", "off"}).params.rawvideotoenc);
  // One letter more than the ambiguous "--player" is enough to single out playerpwd.
  EXPECT_EQ(Parse({"--playerp", "pw"}).params.playerpwd, "pw");
  // The value after playerpwd is taken whatever it looks like, so the echo
  // masks it whatever it looks like.
  EXPECT_EQ(Parse({"--playerpwd", "--game"}).params.playerpwd, "--game");
  // A single dash does not introduce a long option, so the line is refused. Its echo is masked all
  // the same, as the MaskedCommandLine cases show.
  EXPECT_FALSE(Parse({"-playerpwd", "pw"}).ok);
}

// Help is the one case here where the description appears although the line is accepted, and the
// options after it still take effect.
TEST(ParseStartParams, HelpPrintsTheDescriptionAndStillParses) {
  const ParseOutcome outcome = Parse({"--help", "--start_mode", "START_IDLE"});
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.params.start_mode, "START_IDLE");
  ASSERT_TRUE(PrintedDescription(outcome));
  const std::string& text = outcome.out;
  // Options in description order, logdir before game, with their defaults.
  const char* in_order[] = {"--help",          "--start_mode",   "--proc_mode",
                            "--container_id",  "--logdir",       "--game",
                            "--playeraccount", "--playerpwd",    "--addonparam",
                            "--exkit",         "--rawvideotoenc", "--siminputtest",
                            "--debugfortest",  "--testuds",      "--inputdevice",
                            "--nvgpubusid",    "--gsdesktop"};
  std::size_t at = 0;
  for (const char* option : in_order) {
    // The search starts at the previous hit, so an option printed out of order is not found. The
    // blank after the name keeps a longer option with the same beginning from matching.
    const std::size_t found = text.find(std::string("  ") + option + " ", at);
    ASSERT_NE(found, std::string::npos) << option;
    at = found;
  }
  EXPECT_NE(text.find("--gsdesktop arg (=Default)"), std::string::npos);
  EXPECT_NE(text.find("--nvgpubusid arg (=-1)"), std::string::npos);
  EXPECT_NE(text.find("produce help message"), std::string::npos);
  std::size_t widest = 0, start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    // end - start leaves out the line break, so the limit of 80 applies to the visible text.
    widest = std::max(widest, end - start);
  }
  EXPECT_LE(widest, 80u);
}

TEST(ParseStartParams, EchoesTheCommandLineWithThePasswordMasked) {
  const ParseOutcome outcome =
      Parse({"--start_mode", "START_IDLE", "--playerpwd", "hunter2", "--playeraccount", "bob"});
  // Every argument is followed by a blank, the last one too. The mask is six stars for a password
  // of seven letters, so it does not give away the length.
  EXPECT_EQ(outcome.err,
            "/opt/zeb/GameServer --start_mode START_IDLE --playerpwd ****** "
            "--playeraccount bob \n");
}

TEST(MaskedCommandLine, EveryFormThatReachesPlayerpwdIsMasked) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* echo;
  };
  // A lone "--" ends the options, so the words after it are plain arguments and stay readable.
  // "--player" is ambiguous and reaches no password, and a final "--playerpwd" has no value to
  // hide. In "--playerpwd=a=b" everything after the first equals sign is masked.
  const Case cases[] = {
      {{"--playerpwd", "s3cret"}, "GameServer --playerpwd ****** "},
      {{"--playerpwd=s3cret"}, "GameServer --playerpwd=****** "},
      {{"--playerp", "s3cret"}, "GameServer --playerp ****** "},
      {{"--playerpw=s3cret"}, "GameServer --playerpw=****** "},
      {{"-playerpwd", "s3cret"}, "GameServer -playerpwd ****** "},
      {{"--playerpwd", "--game"}, "GameServer --playerpwd ****** "},
      {{"--playerpwd"}, "GameServer --playerpwd "},
      {{"--player", "x"}, "GameServer --player x "},
      {{"--playeraccount", "bob"}, "GameServer --playeraccount bob "},
      {{"--", "--playerpwd", "x"}, "GameServer -- --playerpwd x "},
      {{"--game", "7", "--playerpwd=a=b"}, "GameServer --game 7 --playerpwd=****** "},
  };
  for (const Case& c : cases) EXPECT_EQ(Masked(c.args), c.echo);
}
