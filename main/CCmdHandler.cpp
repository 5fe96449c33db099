#include "main/CCmdHandler.h"

#include <chrono>

#include "common/ConsolePrinter.h"
#include "platform/console.h"
#include "platform/stdin_reader.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kWaitMs = 10;
constexpr auto kIdleSleep = std::chrono::milliseconds(16);
constexpr auto kEndOfInputIdle = std::chrono::hours(1);
constexpr std::size_t kMaxBytesPerPass = 256;
// Commands are a few letters: a line keeps at most this many characters and
// drops (and does not echo) the rest, so input that never ends a line cannot
// grow it without bound.
constexpr std::size_t kMaxLineLength = 256;
constexpr int kGreen = 1;
constexpr int kRed = 3;

}  // namespace

CCmdHandler::~CCmdHandler() { Stop(); }

bool CCmdHandler::Initialize(const std::set<std::string>& commands, CommandHandler handler) {
  if (commands.empty() || !handler) return false;
  commands_ = commands;
  handler_ = std::move(handler);
  has_input_ = platform::StandardInputAvailable();
  echo_ = !platform::StandardInputIsTerminal();
  return has_input_;
}

bool CCmdHandler::Start() {
  if (reader_.Started()) return true;
  if (!has_input_) return false;
  platform::DiscardPendingTerminalInput();
  return reader_.Start([this](const StopToken& token) { CmdThread(token); }) ==
         StoppableWorker::StartResult::kStarted;
}

void CCmdHandler::Stop() { reader_.Stop(); }

void CCmdHandler::CmdThread(const StopToken& token) {
  std::string line;
  char bytes[kMaxBytesPerPass];
  while (!token.StopRequested()) {
    if (platform::WaitForStandardInput(kWaitMs) != platform::InputWait::kReady) {
      token.WaitFor(kIdleSleep);
      continue;
    }
    const long count = platform::ReadStandardInput(bytes, sizeof(bytes));
    if (count == platform::kInputNotReady) continue;
    if (count <= 0) {
      // End of input: no command can come any more. The thread idles until
      // the stop joins it, so it is never left finished but unjoined when
      // the process ends at once.
      while (!token.WaitFor(kEndOfInputIdle)) {
      }
      return;
    }
    HandleInput(bytes, count, line, token);
  }
}

void CCmdHandler::HandleInput(const char* bytes, long count, std::string& line,
                              const StopToken& token) {
  for (long i = 0; i < count && !token.StopRequested(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c <= 0x7E) {
      if (line.size() >= kMaxLineLength) continue;
      line.push_back(static_cast<char>(c));
      if (echo_) platform::WriteConsoleText(std::string(1, static_cast<char>(c)));
    } else if (c == '\n') {
      FinishLine(line);
    }
    // Anything else (Backspace, Tab, Escape, bytes of non-ASCII characters)
    // is dropped: there is no line editing.
  }
}

void CCmdHandler::FinishLine(std::string& line) {
  platform::WriteConsoleText("\n");
  if (line.empty()) return;
  if (commands_.count(line) != 0) {
    ConsolePrinter::instance().PrintWString("cmd: " + line, kGreen);
    handler_(line);
  } else {
    ConsolePrinter::instance().PrintWString(
        "Invalid cmd: " + line + ". Please type <help> to see cmd list.", kRed);
  }
  line.clear();
}

}  // namespace Zephorama::GAMESERVER
