/*
 * Starts the Python script as a child process, waits for it and reduces the outcome to a status
 * and a result code. run_bat names a fresh temporary file in the child's environment, sends the
 * parameters on standard input and reads the file back after the process has ended; ResultCode
 * then prefers the number in that file to the exit status. The log lines take the parameters
 * through MaskedScriptParams, which parses the JSON and walks it with MaskSecrets. exit_code is
 * written on the kRunBatDone path alone, so it means nothing with another return value.
 */
#include "main/ScriptRunner.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/LogMessage.h"
#include "common/PeerTextLog.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"
#include "platform/temp_file.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr char kResultVariable[] = "ZEB_SCRIPT_RESULT";
constexpr char kMask[] = "***";
// Exit status of a script ended by a signal: the shell's convention.
constexpr std::int32_t kSignalExitBase = 128;

// Exact, case-sensitive match on a member's own name. A new secret parameter must be added here,
// or its value is logged in clear.
bool IsSecretKey(const std::string& key) {
  return key == "zipPass" || key == "archiveToken" || key == "secretAccessKey" ||
         key == "sessionToken";
}

// Secrets masked, and texts cut to what a log line may hold of a peer's text.
void MaskSecrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (IsSecretKey(key)) {
        // The whole member is replaced, whatever its type, so an object or array under a secret
        // key is not walked.
        member = kMask;
      } else {
        MaskSecrets(member);
      }
    }
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) MaskSecrets(element);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kLogFieldLimit) value = LogCutText(text, kLogFieldLimit);
  }
}

// A file that cannot be opened gives an empty text, which ParseScriptResult refuses, so the exit
// status then counts.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The file wins even when the script was ended by a signal after writing it. Without a number
// there, signal 9 gives 128 + 9 = 137.
std::int32_t ResultCode(const platform::SpawnResult& spawned, const std::string& result_text) {
  std::int32_t code = 0;
  if (ParseScriptResult(result_text, code)) return code;
  if (spawned.outcome == platform::SpawnOutcome::kSignalled) {
    return kSignalExitBase + spawned.signal_number;
  }
  return spawned.exit_status;
}

std::int32_t StartFailure(const platform::SpawnResult& spawned) {
  return spawned.outcome == platform::SpawnOutcome::kNotFound ? kRunBatFileNotFound
                                                              : kRunBatStartFailed;
}

}  // namespace

std::string PythonProgram(const std::string& python_path) {
  return python_path.empty() ? std::string("python3") : platform::JoinPath(python_path, "python3");
}

std::string MaskedScriptParams(const std::string& params) {
  try {
    nlohmann::json value = nlohmann::json::parse(params);
    MaskSecrets(value);
    // A text cut inside a character would make the dump throw.
    return LogCutText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kLogTextLimit);
  } catch (const nlohmann::json::exception&) {
    return std::string();
  }
}

// " 12\n" gives 12; "12a" is refused because the number stops before the end, and a number too
// large for 32 bits is refused too. On false, code keeps its value.
bool ParseScriptResult(const std::string& text, std::int32_t& code) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  std::int32_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return false;
  code = value;
  return true;
}

std::int32_t run_bat(const std::string& python_path, const std::string& script_path,
                     const std::string& script, const std::string& params,
                     std::int32_t& exit_code, std::chrono::milliseconds timeout) {
  const std::optional<std::string> result_file = platform::CreateTempFile("zeb-script-result-");
  if (!result_file) return kRunBatStartFailed;
  platform::SpawnRequest request;
  request.program = PythonProgram(python_path);
  request.search_path = python_path.empty();
  // The first argument is the program's own name, as argv[0]; the script's path follows it.
  request.arguments = {request.program, platform::JoinPath(script_path, script)};
  request.environment = {{kResultVariable, *result_file}};
  request.standard_input = params;
  request.timeout = timeout;
  const platform::SpawnResult spawned = platform::RunProcess(request);
  // Read and removed before the outcome is examined, so the early returns below leave no temporary
  // file behind.
  const std::string result_text = ReadWholeFile(*result_file);
  std::error_code ignored;
  std::filesystem::remove(*result_file, ignored);

  switch (spawned.outcome) {
    case platform::SpawnOutcome::kNotFound:
    case platform::SpawnOutcome::kStartFailed:
      return StartFailure(spawned);
    case platform::SpawnOutcome::kTimedOut:
      ZEB_LOG(4) << "run_bat, cmd: " << request.program
                 << " | parameters: " << MaskedScriptParams(params) << ", timed out after "
                 << timeout.count() << " ms, process group ended";
      return kRunBatTimedOut;
    case platform::SpawnOutcome::kExited:
    case platform::SpawnOutcome::kSignalled:
      break;
  }
  exit_code = ResultCode(spawned, result_text);
  ZEB_LOG(2) << "run_bat, cmd: " << request.program
             << " | parameters: " << MaskedScriptParams(params) << ", exitcode:" << exit_code;
  return kRunBatDone;
}

}  // namespace Zephorama::GAMESERVER
