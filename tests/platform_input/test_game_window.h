#pragma once
// The test game with a window on a private Xvfb display that writes down
// the keys, characters and pastes it receives into a text log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/input/x11_top_level_windows.h"
#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/files.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"

namespace zeb_test {

class TestGameWindow {
 public:
  // Starts Xvfb and the game with a window titled `title`; false on failure.
  bool Start(const std::string& title) {
    if (xvfb_.Start().empty()) return false;
    log_ = (folder_.path() / "text.log").string();
    Zephorama::platform::ChildSpawnRequest request;
    request.program = ZEB_TEST_GAME_PATH;
    request.arguments = {"ZebTestGame", "--display=" + xvfb_.Display(), "--title=" + title, "--text-log=" + log_,
                         "--run-ms=20000", "--net-wm-pid"};
    game_ = Zephorama::platform::ChildProcess::Spawn(request);
    windows_ = Zephorama::platform::X11TopLevelWindows::Open(xvfb_.Display());
    if (!game_.Valid() || windows_ == nullptr) return false;
    return WaitUntil([&] { return (window_ = windows_->Find("ZebTestGame", title).value_or(0)) != 0; });
  }

  ~TestGameWindow() {
    if (game_.Valid()) {
      game_.RequestEnd();
      game_.WaitExit(std::chrono::seconds(5));
    }
  }

  // The log once it has `lines` lines (bounded wait).
  std::string Log(std::size_t lines) const {
    std::string text;
    WaitUntil([&] {
      text = ReadFileOr(log_);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }

  const std::string& Display() const { return xvfb_.Display(); }
  std::uint64_t Window() const { return window_; }
  Zephorama::platform::ChildProcess& Game() { return game_; }
  Zephorama::platform::TopLevelWindows& Windows() { return *windows_; }

 private:
  static std::string ReadFileOr(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  XvfbServer xvfb_;
  TempFolder folder_;
  std::string log_;
  Zephorama::platform::ChildProcess game_;
  std::unique_ptr<Zephorama::platform::X11TopLevelWindows> windows_;
  std::uint64_t window_ = 0;
};

}  // namespace zeb_test
