#pragma once
// Runs the configured Python script: python3 from the interpreter folder (or
// from PATH when the folder is empty) with the script's path as its only
// argument and the JSON parameter text on its standard input, never through a
// shell. The script reports its result code as decimal text in the file named
// by the environment variable ZEB_SCRIPT_RESULT; when it writes nothing there,
// its exit status is the result code.
#include <chrono>
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

// run_bat results.
constexpr std::int32_t kRunBatDone = 0;            // exit code written
constexpr std::int32_t kRunBatStartFailed = -1;    // exit code not written
constexpr std::int32_t kRunBatTimedOut = -2;       // script and its process group ended
constexpr std::int32_t kRunBatFileNotFound = -4;   // no interpreter at that place

// Runs the script and waits for it (without limit when `timeout` is 0). On
// kRunBatDone `exit_code` holds the script's result code and one line is
// logged with the parameters, secrets masked.
std::int32_t run_bat(const std::string& python_path, const std::string& script_path,
                     const std::string& script, const std::string& params,
                     std::int32_t& exit_code,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The interpreter that run_bat starts for a folder.
std::string PythonProgram(const std::string& python_path);

// The parameter text as logged: one compact line with the keys of every
// object sorted and the values of zipPass, archiveToken, secretAccessKey and
// sessionToken (at any depth) replaced by "***", and texts cut as a log line
// holds a peer's texts (LogCutText); empty when the text is not valid JSON.
std::string MaskedScriptParams(const std::string& params);

// A script's result code from the text it left in its result file: the
// decimal number (blanks around it allowed), or nothing.
bool ParseScriptResult(const std::string& text, std::int32_t& code);

}  // namespace Zephorama::GAMESERVER
