#pragma once
// A private Xvfb server for one test: started on a free display number
// (Xvfb picks it and writes it back), ended when the object goes, and
// reachable only by the test's own processes (XAuthority). Tests that need
// it skip when the Xvfb program is not installed.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_with_parent.h"
#include "wait_until.h"

namespace zeb_test {

// The X authority of this test process: one cookie, which every Xvfb server
// the process starts asks for, and which the process and its children (the
// agent, its game) find through XAUTHORITY. A display number is taken again
// as soon as its server ends: a process of another test that still names it
// (a game left running, an agent that starts a game late) is refused there
// instead of reaching the new test's server.
class XAuthority {
 public:
  // The authority file, made on first use; empty when it cannot be made.
  static const std::string& Path() {
    static XAuthority authority;
    return authority.file_;
  }

 private:
  XAuthority() {
    std::string folder = (std::filesystem::temp_directory_path() / "zeb-xauth-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    const std::string file = folder_ + "/authority";
    unsigned char cookie[16];
    if (getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) return;
    // One entry that serves every display: the wild family, no address, no
    // display number.
    std::string entry;
    const auto field = [&entry](const std::string& bytes) {
      entry.push_back(static_cast<char>(bytes.size() >> 8));
      entry.push_back(static_cast<char>(bytes.size() & 0xff));
      entry += bytes;
    };
    entry += "\xff\xff";
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(reinterpret_cast<const char*>(cookie), sizeof cookie));
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    close(fd);
    if (!written) return;
    file_ = file;
    setenv("XAUTHORITY", file_.c_str(), 1);
  }
  ~XAuthority() {
    if (getpid() != owner_ || folder_.empty()) return;  // a forked child's exit leaves it
    if (!file_.empty()) unlink(file_.c_str());
    rmdir(folder_.c_str());
  }

  const pid_t owner_ = getpid();
  std::string folder_;
  std::string file_;
};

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
    const std::string authority = XAuthority::Path();
    int fds[2];
    if (program.empty() || authority.empty() || pipe(fds) != 0) return {};
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-auth", authority, "-screen", "0",
                                     screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      EndWithParent(test);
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

  // Holds the server still, answering nothing, until Resume; false when it
  // was not seen stopped.
  bool Pause() const {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    return WaitUntil([&] {
      std::ifstream stat(stat_path);
      std::string line;
      std::getline(stat, line);
      const std::size_t state = line.rfind(')');  // after the program's name
      return state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'T';
    });
  }
  void Resume() const {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a paused server takes the signal only when it runs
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
