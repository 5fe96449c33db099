/*
 * Turns the command line into a StartParams and echoes it to the debugger output with the password
 * hidden. ParseStartParams sends the echo first, so a command line that fails to parse is shown
 * too; it then lets Boost.Program_options parse against the table from BuildDescription and copies
 * the values over with Fill. The masking reads the raw arguments, apart from the parser, so
 * NamesPasswordOption has to follow the parser's naming rules by itself. Option names are repeated
 * in the table, in Fill and in kPasswordOption, and these must agree.
 */
#include "main/StartParams.h"

#include <boost/program_options.hpp>

#include <iostream>
#include <string_view>

#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace po = boost::program_options;

namespace {

constexpr std::string_view kPasswordOption = "playerpwd";
// The shortest prefix the parser resolves to playerpwd alone ("player" also
// begins playeraccount).
constexpr std::size_t kPasswordMinPrefix = 7;
// One fixed length for every value, so the echo does not show how long the password is.
constexpr const char* kMask = "******";

// An option with a default_value is present in the parsed map even when it was not given; one
// without is present only when it was. Fill relies on this to leave the -1 of container_id and
// game in place.
po::options_description BuildDescription() {
  po::options_description desc("Allowed options", 80, 40);
  desc.add_options()
      ("help", "produce help message")
      ("start_mode", po::value<std::string>(),
       "GS start mode: START_GAME(Pre start game and wait client to connect.) or "
       "START_AUTO_LOGIN(Pre start game and auto-login and then wait client to connect.)"
       "             or START_IDLE(Start game as client's choice after connection created.) ")
      ("proc_mode", po::value<std::string>(),
       "GS process environment mod: PROC_NORMAL(Run as a normal process.) or PROC_VM(Run in "
       "vm/sandbox.)")
      ("container_id", po::value<std::int64_t>(),
       "container ID. A number of format xxxyyyzzz. xxx is region while yyy is GS Dog ID and "
       "zzz is 'ACTUAL' Container ID.")
      ("logdir", po::value<std::string>()->default_value(""),
       "Log direction. Should be absolute path.")
      ("game", po::value<std::int32_t>(),
       "Game ID. This param is ignored when startmode equals to START_IDLE. Otherwise it must "
       "exists.")
      ("playeraccount", po::value<std::string>(),
       "Player account. This param is optional and is ignored when startmode equals to "
       "START_IDLE.")
      ("playerpwd", po::value<std::string>(),
       "Player password. This param is optional and is ignored when startmode equals to "
       "START_IDLE.")
      ("addonparam", po::value<std::string>(),
       "The addon param pass to game process. This param is optional.")
      ("exkit", po::value<std::string>()->default_value(""),
       "The extension kit to use, sting(mod, dlc etc.). This param is optional.")
      ("rawvideotoenc", po::value<bool>()->default_value(false),
       "Input raw video data to encoder, for test. This param is optional.")
      ("siminputtest", po::value<bool>()->default_value(false),
       "Simulate input to game for test. This param is optional.")
      ("debugfortest", po::value<bool>()->default_value(false),
       "Debug mode for test. No quit when no client, OP can input. This param is optional.")
      ("testuds", po::value<bool>()->default_value(false),
       "Test UDS mode. GS upload last save profile, and download parent savefile then record "
       "info for next round.")
      ("inputdevice", po::value<std::int32_t>()->default_value(0),
       "chose input device when start mode is START_GAME. 0-gamepad;1-mouse & keyboard.")
      ("nvgpubusid", po::value<std::int32_t>()->default_value(-1),
       "assign a gpu bus id so that the game rendering and encoding on the very gpu.")
      ("gsdesktop", po::value<std::string>()->default_value("Default"),
       "assign a virtual desktop so that the gs can run in a different desktop");
  return desc;
}

// True when `token` names playerpwd as the parser would resolve it: one or
// two dashes and a unique prefix of the name, optionally "=value".
bool NamesPasswordOption(std::string_view token, std::size_t& value_at) {
  // An argument without a leading dash is a value or a positional, not an option name.
  std::size_t start = 0;
  while (start < 2 && start < token.size() && token[start] == '-') ++start;
  if (start == 0) return false;
  const std::size_t equals = token.find('=', start);
  // Without "=" the count is still far larger than the token, and substr cuts it to the end. For
  // "--playerpwd=abc", start is 2, equals is 11, the name has 9 characters and value_at becomes
  // 12.
  const std::string_view name = token.substr(start, equals - start);
  // "playerpw" passes; "player" is too short; "playerpwdx" fails because it is longer than the
  // option and so differs from it. Another option beginning with "playerp" would change the
  // shortest unique prefix.
  if (name.size() < kPasswordMinPrefix || kPasswordOption.substr(0, name.size()) != name) {
    return false;
  }
  value_at = equals == std::string_view::npos ? std::string_view::npos : equals + 1;
  return true;
}

// T is deduced from the field and must be exactly the type given to po::value in the table,
// otherwise as<T>() throws, and Fill runs outside the try block of ParseStartParams.
template <typename T>
void Take(const po::variables_map& values, const char* name, T& field) {
  if (values.count(name) != 0) field = values[name].as<T>();
}

void Fill(const po::variables_map& values, StartParams& params) {
  Take(values, "start_mode", params.start_mode);
  Take(values, "proc_mode", params.proc_mode);
  Take(values, "container_id", params.container_id);
  Take(values, "game", params.game);
  Take(values, "logdir", params.logdir);
  Take(values, "playeraccount", params.playeraccount);
  Take(values, "playerpwd", params.playerpwd);
  Take(values, "addonparam", params.addonparam);
  Take(values, "exkit", params.exkit);
  Take(values, "rawvideotoenc", params.rawvideotoenc);
  Take(values, "siminputtest", params.siminputtest);
  Take(values, "debugfortest", params.debugfortest);
  Take(values, "testuds", params.testuds);
  Take(values, "inputdevice", params.inputdevice);
  Take(values, "nvgpubusid", params.nvgpubusid);
  Take(values, "gsdesktop", params.gsdesktop);
}

}  // namespace

// "gs --playerpwd abc --game 5" is echoed as "gs --playerpwd ****** --game 5 ", with the trailing
// blank.
std::string MaskedCommandLine(int argc, const char* const argv[]) {
  std::string line;
  bool mask_next = false;
  bool options_ended = false;  // after "--" every argument is positional
  for (int i = 0; i < argc; ++i) {
    const std::string_view token = argv[i];
    std::size_t value_at = std::string_view::npos;
    // Tested first, so the argument after a bare password option is masked whatever it looks like,
    // even when it starts with dashes.
    if (mask_next) {
      line += kMask;
      mask_next = false;
    } else if (i > 0 && !options_ended && NamesPasswordOption(token, value_at)) {
      if (value_at == std::string_view::npos) {
        line += token;
        mask_next = true;  // the value is the next argument
      } else {
        // Keeps the name as typed, up to and including "=", and masks the rest.
        line.append(token.substr(0, value_at)).append(kMask);
      }
    } else {
      // Reached only for an argument that is not a masked value, so a "--" standing in the
      // password's place does not end the options. Index 0 is the program itself.
      options_ended = options_ended || (i > 0 && token == "--");
      line += token;
    }
    line += ' ';
  }
  return line;
}

bool ParseStartParams(int argc, const char* const argv[], StartParams& params) {
  platform::OutputDebugLine(MaskedCommandLine(argc, argv));
  const po::options_description desc = BuildDescription();
  po::variables_map values;
  try {
    // Unknown options and values that do not convert, such as text for game, throw here, before
    // Fill has touched params.
    po::store(po::command_line_parser(argc, argv).options(desc).run(), values);
    po::notify(values);
  } catch (const std::exception&) {
    std::cout << desc << std::endl;
    return false;
  }
  // Runs for --help as well, so params is filled from the other options given with it.
  Fill(values, params);
  if (values.count("help") != 0) std::cout << desc << std::endl;
  return true;
}

}  // namespace Zephorama::GAMESERVER
