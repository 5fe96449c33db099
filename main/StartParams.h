#pragma once
// The start options given by the host-side manager on the command line.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

struct StartParams {
  std::string start_mode;
  std::string proc_mode;
  std::int64_t container_id = -1;  // -1: not given
  std::int32_t game = -1;          // -1: not given
  std::string logdir;              // after InitLogs: the final log folder
  std::string playeraccount;
  std::string playerpwd;
  std::string addonparam;
  std::string exkit;
  bool rawvideotoenc = false;
  bool siminputtest = false;
  bool debugfortest = false;
  bool testuds = false;
  std::int32_t inputdevice = 0;
  std::int32_t nvgpubusid = -1;
  std::string gsdesktop = "Default";
};

// Echoes the command line (password masked) to the debugger output, parses
// it and fills `params`. On a bad command line prints the options description
// to stdout, leaves `params` untouched and returns false. With --help prints
// the description and returns true.
bool ParseStartParams(int argc, const char* const argv[], StartParams& params);

// The command line as echoed: every argument followed by one blank, the
// value of playerpwd replaced by a mask in every form the parser accepts.
std::string MaskedCommandLine(int argc, const char* const argv[]);

}  // namespace Zephorama::GAMESERVER
