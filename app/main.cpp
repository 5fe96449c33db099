// The agent's entry point: runs the start-up sequence on the first thread,
// hands the work to the core, waits for the core to stop and ends the
// process. Every path ends the process explicitly with its exit code; the
// records built here are never destroyed.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "GameProxy/CGameKeyboard.h"
#include "common/ProcessEnd.h"
#include "main/CCrashHandler.h"
#include "main/CGSMain.h"
#include "main/GSInitParam.h"
#include "main/GameStartupParam.h"
#include "main/PrepareGSInitParam.h"
#include "main/StartParams.h"
#include "main/StartupChecks.h"
#include "net/AosGlobal.h"
#include "platform/console_signals.h"
#include "platform/debug_output.h"
#include "platform/open_files_limit.h"
#include "platform/standard_descriptors.h"
#include "platform/terminal_title.h"
#include "platform/x11/x11_server_loss.h"
#include "src/GameServer.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

constexpr char kInterruptMessage[] = "You can not exit the program by CTRL+C.\n";
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

void WriteBanner() {
  zp::OutputDebugLine("[ZEB]+---------------------------------------------------------+");
  zp::OutputDebugLine("[ZEB]|                    ZEB                                  |");
  zp::OutputDebugLine("[ZEB]+---------------------------------------------------------+");
  zp::OutputDebugLine("[ZEB]Server starting...");
}

// Closing the terminal (or a stop request) ends the process with 0 at any
// moment, whatever the core is doing.
void OnConsoleCtrl(int) { zg::TerminateAfterLogFlush(zg::kExitNormal); }

void StartAosOrExit() {
  if (zg::AosGlobalInit()) return;
  zp::OutputDebugLine("[ZEB] AOS init failed");
  std::exit(zg::kExitAosInitFailed);
}

void PrepareInitParamOrExit(const zg::StartParams& start, const std::string& option_path,
                            const std::string& container_path, zg::GSInitParam& init) {
  ZEB_LOG(2) << "Preparing initialize data...";
  const std::int32_t result = zg::PrepareGSInitParam(start, option_path, container_path, init);
  if (result == zg::kLoadOk) return;
  if (result == zg::kLoadBadStartParams) {
    ZEB_LOG(4) << "Starting param error.\n";
    zg::TerminateAfterLogFlush(zg::kExitBadStartParams);
  }
  if (result == zg::kLoadConfigReadError) {
    ZEB_LOG(4) << "Read option.xml error.\n";
    zg::TerminateAfterLogFlush(zg::kExitOptionFileError);
  }
  ZEB_LOG(4) << "Prepare GS init param FAILED...\n";
  zg::TerminateAfterLogFlush(zg::kExitGeneralFailure);
}

void StartCoreOrExit(zg::GameServer& server, const zg::StartParams& start,
                     const zg::GSInitParam& init) {
  std::int32_t code = 0;
  if (!server.InitializeGS(&init, &code)) {
    ZEB_LOG(4) << "Initializing FAILED";
    zg::TerminateAfterLogFlush(zg::kExitGeneralFailure);
  }
  auto startup = std::make_unique<zg::GameStartupParam>();
  startup->game = start.game;
  startup->exkit = start.exkit;
  startup->addonparam = start.addonparam;
  startup->playeraccount = start.playeraccount;
  startup->playerpwd = start.playerpwd;
  startup->video = init.video;
  startup->audios = init.audios;
  if (!server.Startup(startup.get(), &code)) {
    zg::TerminateAfterLogFlush(zg::ExitCodeForStartupFailure(code));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any file or pipe is opened: a standard number left free would be
  // taken by an internal pipe and read as console input.
  zp::FillMissingStandardDescriptors();
  // Players, the engine and the indexer link all need descriptors: the agent
  // takes what its hard limit allows before it opens anything else.
  const zp::OpenFilesRaise open_files = zp::RaiseOpenFilesLimit();
  // Standard output or error may be a pipe whose reader is gone; a failed
  // write must not end the agent.
  zp::IgnoreBrokenPipe();
  WriteBanner();
  zp::InstallInterruptMessage(kInterruptMessage);
  // No COM on this host.

  std::string option_path;
  std::string container_path;
  zg::StartParams start;
  zg::GSInitParam init;
  zg::GameServer server;
  zg::CCrashHandler crash_handler;

  if (zg::ExecutableAheadOfClock()) zg::TerminateAfterLogFlush(zg::kExitGeneralFailure);

  StartAosOrExit();
  // Minimising the console has no counterpart on a terminal.
  zp::WatchConsoleClose(OnConsoleCtrl);

  zp::OutputDebugLine("[ZEB]Initlize environment...");
  zg::CGSMain::InitEnv();
  zp::OutputDebugLine("[ZEB]Initlize environment DONE...\n");
  option_path = zg::GetOptionXmlPath();
  container_path = zg::GetContainerConfigPath();

  zp::OutputDebugLine("[ZEB]Parsing start parameters...");
  const bool parsed = zg::ParseStartParams(argc, argv, start);
  if (!zg::StartParamsAcceptable(parsed, start)) {
    zp::OutputDebugLine("[ZEB]Parsing start parameters FAILED!");
    zg::TerminateAfterLogFlush(zg::kExitBadStartParams);
  }

  const std::string log_base = zg::LogBaseFolder(start.logdir);
  if (zg::InitLogs(start.logdir, start.container_id) == zg::LogSetup::kFailed) {
    zg::TerminateAfterLogFlush(zg::kExitGeneralFailure);  // the reason is on stderr
  }
  ZEB_LOG(2) << "ZEB_" << start.container_id << " lauching...\n";
  ZEB_LOG(open_files.error ? zg::loglevel::kWarning : zg::loglevel::kInfo) << zg::DescribeOpenFilesLimit(open_files);
  // The collector reads this text from the crash record; nothing fills it.
  const std::string crash_text;
  crash_handler.Install(crash_text, start.container_id);
  zp::WatchXServerLoss(&zg::CCrashHandler::OnXServerLoss);
  // Beside the logs of every agent of this host: the records of a key repeat
  // and lock keys that an agent killed mid-game left changed.
  zg::CGameKeyboard::KeepRecordsIn(log_base);

  PrepareInitParamOrExit(start, option_path, container_path, init);
  ZEB_LOG(2) << "Prepare ZEB init param Done...";
  ZEB_LOG(2) << zg::DescribeInitParam(init);
  zg::RedirectStderr(init.log_output, init.container_id);
  zp::SetTerminalTitle(zg::ConsoleTitle(init.container_id));

  StartCoreOrExit(server, start, init);

  while (!server.IsStopped()) std::this_thread::sleep_for(kStopPollInterval);
  server.JoinStoppedMainLoop();
  ZEB_LOG(2) << "Quit GS...\n";
  zg::AosGlobalDeinit();
  zg::TerminateAfterLogFlush(zg::kExitNormal);
}
