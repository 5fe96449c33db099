/*
 * Starts the process's logs once in a private folder and lets tests read back what that start
 * produced. A global environment registered during static initialisation fills one shared State
 * before the first test, and the accessors return parts of it, so they are empty or zero until
 * then. RuntimeLogWatch notes the log's size and later searches only beyond it.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/LogManager.h"
#include "support/wait_until.h"

namespace zeb_test {

namespace {

struct State {
  fs::path root;
  std::string initial_logdir;
  std::string final_logdir;
  std::time_t after = 0;
  std::time_t before = 0;
  std::vector<std::string> files;
  std::string runtime_log;
};

State& TheState() {
  static State state;
  return state;
}

// Sets up the system root and the logs before the first test of the process.
class StartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    State& state = TheState();
    state.root = fs::temp_directory_path() / ("zeb-main-tests-" + std::to_string(::getpid()));
    // A process id can be reused, so leftovers of an earlier run are removed first.
    fs::remove_all(state.root);
    fs::create_directories(state.root);
    ::setenv("ZEB_SYSTEM_ROOT", state.root.c_str(), 1);
    state.initial_logdir = (state.root / "logs").string();
    state.final_logdir = state.initial_logdir;
    state.after = std::time(nullptr);
    // Works on its own copy of the path, so the starting value stays available for comparison if
    // the call changes it. The two clock readings bracket the start.
    Zephorama::GAMESERVER::InitLogs(state.final_logdir, kTestContainerId);
    state.before = std::time(nullptr);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(state.final_logdir, error)) {
      const std::string name = entry.path().filename().string();
      state.files.push_back(name);
      if (name.rfind("ZEBID", 0) == 0) state.runtime_log = entry.path().string();
    }
  }
  void TearDown() override {
    Zephorama::GAMESERVER::LogManager::instance().Shutdown();
    std::error_code error;
    fs::remove_all(TheState().root, error);
  }
};

// GoogleTest takes ownership of the environment; the variable exists only to run the registration
// before main.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);

fs::path RepositoryFolder() { return fs::path(ZEB_REPOSITORY_DIR); }

}  // namespace

const fs::path& SystemRoot() { return TheState().root; }
const std::string& InitialLogdir() { return TheState().initial_logdir; }
const std::string& FinalLogdir() { return TheState().final_logdir; }
std::time_t LogsStartedAfter() { return TheState().after; }
std::time_t LogsStartedBefore() { return TheState().before; }
const std::vector<std::string>& LogFolderFiles() { return TheState().files; }
std::string RuntimeLogPath() { return TheState().runtime_log; }

fs::path SampleOptionFile() { return RepositoryFolder() / "config" / "option.xml"; }
fs::path SampleContainerFile() { return RepositoryFolder() / "config" / "container_config.xml"; }

RuntimeLogWatch::RuntimeLogWatch() : offset_(ReadFile(RuntimeLogPath()).size()) {}

bool RuntimeLogWatch::Saw(const std::string& text) const {
  return WaitUntil(
      [&] {
        const std::string log = ReadFile(RuntimeLogPath());
        // Text already in the log at construction lies before the offset and does not count.
        return log.size() > offset_ && log.find(text, offset_) != std::string::npos;
      });
}

}  // namespace zeb_test
