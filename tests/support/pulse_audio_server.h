/*
 * Forks a pulseaudio child whose modules come from the caller's list, for which NullSink and
 * CaptureOf build entries, and polls until it answers. Control runs pactl as a second, short-lived
 * child against the address in server_, and Start uses it as its readiness probe. Stop ends the
 * server and then deletes its folder; the destructor and a failed wait in Start both go through
 * it.
 */
#pragma once
// A private PulseAudio server for one test: no system instance, its own
// runtime folder and home in a temporary folder, the modules the test asks
// for plus a native socket there; stopped when the object goes. Tests that
// need it skip when the pulseaudio program is not installed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "end_with_parent.h"
#include "wait_until.h"

namespace zeb_test {

class PulseAudioServer {
 public:
  // Tries the PATH folders in order and returns the first executable match, or an empty string,
  // which callers take as "not installed".
  static std::string ProgramPath(const std::string& name = "pulseaudio") {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  // A null sink module: `description` is its friendly name.
  static std::string NullSink(const std::string& name, const std::string& description,
                              const std::string& spec = "format=s16le rate=48000 channels=2") {
    // The double quotes hold the property list together and the single quotes inside let the
    // description contain spaces, so a description must contain neither kind of quote.
    return "module-null-sink sink_name=" + name + " " + spec + " sink_properties=\"device.description='" +
           description + "'\"";
  }
  // A capture endpoint that records a sink's monitor under `description`.
  static std::string CaptureOf(const std::string& sink, const std::string& name, const std::string& description) {
    // PulseAudio names a sink's monitor "<sink>.monitor", so the sink's module has to come before
    // this one in the list given to Start.
    return "module-remap-source source_name=" + name + " master=" + sink + ".monitor source_properties=\"device.description='" +
           description + "'\"";
  }

  ~PulseAudioServer() { Stop(); }

  // The server address ("unix:<socket>") on success, empty on failure.
  std::string Start(const std::vector<std::string>& modules) {
    const std::string program = ProgramPath();
    if (program.empty()) return {};
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zeb-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/run");
    const std::string socket = folder_ + "/native";
    // "-n" skips the default startup script, so the -L modules are what gets loaded. Without
    // daemonizing, pid_ is the server itself, and the idle time of -1 keeps it alive with no
    // clients.
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--system=no",
                                     "--log-target=file:" + folder_ + "/log"};
    for (const std::string& module : modules) {
      args.push_back("-L");
      args.push_back(module);
    }
    args.push_back("-L");
    args.push_back("module-native-protocol-unix socket=" + socket + " auth-anonymous=1");
    // Taken before the fork, since getpid in the child would give the child's own id.
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      EndWithParent(test);
      // Set after the fork, so the test's own environment stays as it was. Dropping the display
      // and session bus below keeps the server away from the user's desktop session.
      setenv("HOME", folder_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
      unsetenv("DISPLAY");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached when execv fails; _exit avoids running the test process's exit handlers and
      // flushing its copied buffers a second time.
      _exit(127);
    }
    // Must be set before the loop, because Control passes it to pactl.
    server_ = "unix:" + socket;
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // The socket file can appear before the server answers, so a successful "info" is required
      // too.
      if (std::filesystem::exists(socket) && Control({"info"}) == 0) return server_;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return {};
  }

  // Runs pactl against this server; its exit status.
  int Control(const std::vector<std::string>& command) const {
    const std::string pactl = ProgramPath("pactl");
    if (pactl.empty()) return -1;
    std::vector<std::string> args = {"pactl", "-s", server_};
    args.insert(args.end(), command.begin(), command.end());
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // Keeps pactl's output out of the test's own.
      if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execv(pactl.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (waitpid(child, &status, WNOHANG) != child) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // SIGKILL cannot be ignored, so the blocking wait that follows ends and reaps the child.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A pactl killed by a signal gives -1, like a missing program or a timeout, so 0 means
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Allows 200 polls of 25 ms, about five seconds, after SIGTERM before it kills. The server is
  // gone before its folder is removed, and resetting pid_ and folder_ makes a repeated call
  // harmless.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      // The error_code form reports a failed removal without throwing, which matters because the
      // destructor comes through here.
      std::filesystem::remove_all(folder_, ignored);
      folder_.clear();
    }
  }

  const std::string& Server() const { return server_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string server_;
};

}  // namespace zeb_test
