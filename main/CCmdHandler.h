#pragma once
// Console commands: a reader thread collects the printable characters typed
// on standard input into a line and, at the line end, hands a known command
// to its handler or answers anything else with a red hint.
#include <functional>
#include <set>
#include <string>

#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class CCmdHandler {
 public:
  using CommandHandler = std::function<void(const std::string& command)>;

  CCmdHandler() = default;
  ~CCmdHandler();

  CCmdHandler(const CCmdHandler&) = delete;
  CCmdHandler& operator=(const CCmdHandler&) = delete;

  // Keeps the commands and the handler. False when either is empty or the
  // process has no standard input.
  bool Initialize(const std::set<std::string>& commands, CommandHandler handler);

  // Drops keys typed before now and starts the reader. True when it runs.
  bool Start();

  // Stops the reader and waits for it; nothing when it is not running.
  void Stop();

 private:
  void CmdThread(const StopToken& token);
  void HandleInput(const char* bytes, long count, std::string& line, const StopToken& token);
  void FinishLine(std::string& line);

  bool has_input_ = false;
  bool echo_ = false;  // a terminal echoes typed keys itself
  std::set<std::string> commands_;
  CommandHandler handler_;
  StoppableWorker reader_;
};

}  // namespace Zephorama::GAMESERVER
