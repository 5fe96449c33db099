#pragma once
// A private Xvfb server for one test: started on a free display number
// (Xvfb picks it and writes it back), ended when the object goes. Tests that
// need it skip when the Xvfb program is not installed.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace zeb_test {

class XvfbServer {
 public:
  // The Xvfb program on the PATH; empty when there is none.
  static std::string ProgramPath() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = dir + "/Xvfb";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  ~XvfbServer() { Stop(); }

  // Starts the server with one screen of `screen` ("WxHxD") and the extra
  // arguments; the display name (":N") on success, empty on failure.
  std::string Start(const std::string& screen = "1920x1080x24", const std::vector<std::string>& extra = {}) {
    const std::string program = ProgramPath();
    int fds[2];
    if (program.empty() || pipe(fds) != 0) return {};
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fds[0], POLLIN, 0};
      if (poll(&ready, 1, 200) <= 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return {};
    display_ = ":" + number;
    return display_;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Adds modes of the given sizes to the first output of the display. The
// connection must stay open while the modes are used.
inline bool AddOutputModes(::Display* display, const std::vector<std::pair<unsigned, unsigned>>& sizes) {
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr || resources->noutput == 0) return false;
  const RROutput output = resources->outputs[0];
  for (const auto& [width, height] : sizes) {
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    info.dotClock = static_cast<unsigned long>(width) * height * 60;
    info.hTotal = width;
    info.vTotal = height;
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    const RRMode mode = XRRCreateMode(display, root, &info);
    XRRAddOutputMode(display, output, mode);
  }
  XRRFreeScreenResources(resources);
  XSync(display, False);
  return true;
}

}  // namespace zeb_test
