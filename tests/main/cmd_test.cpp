// Console commands: typed lines through a pipe into the real agent, and the
// reader's start and stop on a pipe of this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "entry_support.h"
#include "main/CCmdHandler.h"

namespace zg = Zephorama::GAMESERVER;
using namespace zeb_test;
using namespace std::chrono_literals;

namespace {

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

const char kHelpList[] =
    "[+]\t********** CMD list **********\n"
    "[+]\t[help] - Show acceptable command list.\n"
    "[+]\t[hide]     - Hide video.\n"
    "[+]\t[reloadgf] - Reload game list file immediately.\n"
    "[+]\t[show]     - Display video.\n"
    "[+]\t[showin]   - Display video and accept input.\n";

TEST(CmdAgent, TypedLinesRunCommandsOrGetAHint) {
  AgentSandbox sandbox;
  // Headless: "show" has no display to open the video window on.
  AgentProcess agent(sandbox, IdleArgs(sandbox, 21), {{"DISPLAY", ""}});
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  const std::size_t before = agent.Stdout().size();

  agent.WriteInput("help\n");
  agent.WriteInput("HELP\n");
  agent.WriteInput("\n");
  agent.WriteInput("sh\bow\n");                // Backspace is dropped, not applied
  agent.WriteInput("show\n");                  // already shown: nothing more
  agent.WriteInput("hi\xe4\xb8\xad" "de\n");   // a non-ASCII character is dropped
  agent.WriteInput("\tshowin\x1b\n");
  agent.WriteInput(std::string(5000, 'x') + "\n");  // a line keeps its first 256 characters
  agent.WriteInput("reloadgf\n");
  ASSERT_TRUE(agent.WaitForStdout("[+]cmd: reloadgf\n"));

  const std::string expected =
      std::string("help\n[+]cmd: help\n") + kHelpList +
      "HELP\n[+]Invalid cmd: HELP. Please type <help> to see cmd list.\n"
      "\n"
      "show\n[+]cmd: show\n"
      "show\n[+]cmd: show\n"
      "hide\n[+]cmd: hide\n"
      "showin\n[+]cmd: showin\n" +
      std::string(256, 'x') + "\n[+]Invalid cmd: " + std::string(256, 'x') +
      ". Please type <help> to see cmd list.\n"
      "reloadgf\n[+]cmd: reloadgf\n";
  EXPECT_EQ(agent.Stdout().substr(before), expected);
  ASSERT_TRUE(sandbox.WaitForLog("[CVideoUI::Show] no display, the video window is not shown: DISPLAY is not set"));

  // The end of input ends the reader quietly; the agent runs on.
  agent.CloseInput();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  const ExitStatus status = agent.WaitExit();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  // Nothing was shown, so "hide" had nothing to hide.
  EXPECT_EQ(Count(sandbox.RuntimeLog(), "[CVideoUI::Hide]"), 0u);
}

// Standard input of this process replaced by a pipe for one test.
class StdinPipe {
 public:
  StdinPipe() {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    if (::pipe(fds) == 0) {
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
      write_ = fds[1];
    }
  }
  ~StdinPipe() {
    Close();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void Write(const std::string& text) const {
    if (::write(write_, text.data(), text.size()) < 0) ADD_FAILURE() << "pipe write";
  }
  void Close() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int saved_ = -1;
  int write_ = -1;
};

TEST(CmdHandler, InitializeNeedsCommandsAndAHandler) {
  zg::CCmdHandler handler;
  EXPECT_FALSE(handler.Initialize({}, [](const std::string&) {}));
  EXPECT_FALSE(handler.Initialize({"go"}, nullptr));
  EXPECT_FALSE(handler.Start());  // never initialised
}

TEST(CmdHandler, StopEndsReadingAndStartResumes) {
  StdinPipe input;
  std::atomic<int> calls{0};
  zg::CCmdHandler handler;
  ASSERT_TRUE(handler.Initialize({"go"}, [&](const std::string& command) {
    if (command == "go") ++calls;
  }));
  ASSERT_TRUE(handler.Start());
  input.Write("go\n");
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));

  handler.Stop();
  input.Write("go\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);  // nobody reads while stopped

  ASSERT_TRUE(handler.Start());  // a pipe's data is kept, unlike stale terminal keys
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  input.Close();  // end of input: the reader ends by itself
  handler.Stop();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
