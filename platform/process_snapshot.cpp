/*
 * Reads process facts from the text files below a proc root, which callers can point at another
 * folder. TakeProcessSnapshot walks the numeric folders and calls ReadProcess for each, which
 * joins the parsed stat text with the name from cmdline. Processes come and go during the walk, so
 * a file that cannot be read gives empty text and its process is left out.
 */
#include "platform/process_snapshot.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Zephorama::platform {
namespace {

// Sixteen full reads of 4096 bytes; text after that is not looked at.
constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

// Reads until the end instead of asking for the size first, because files in /proc commonly report
// a size of 0.
std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in && text.size() < kMaxProcFileBytes) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::optional<int> PidOf(const std::string& step) {
  // At most nine digits, so the value stays below the int limit and stoi cannot overflow. Names
  // such as "self" are no ids.
  if (step.empty() || step.size() > 9) return std::nullopt;
  for (const char c : step) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::stoi(step);
}

}  // namespace

// "pid (name) S ...": the name may hold blanks and parentheses, so it ends at
// the last ')'.
std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // For "7 (a) b) S 1 7" the brackets are at 2 and 7, which gives the name "a) b", the state S,
  // the parent 1 and the group 7.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // This check also keeps close + 3 within the text for the substr below.
  if (close + 2 >= text.size() || text[close + 1] != ' ') return std::nullopt;
  ProcStat stat;
  stat.short_name = std::string(text.substr(open + 1, close - open - 1));
  stat.state = text[close + 2];
  // After the state: the parent's id, then the process group.
  std::istringstream fields(std::string(text.substr(close + 3)));
  int parent = 0;
  // If the text ends before these fields, process_group stays 0.
  fields >> parent >> stat.process_group;
  return stat;
}

std::string ProgramNameFromCmdline(std::string_view cmdline) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  const std::size_t slash = first.rfind('/');
  return std::string(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

std::optional<ProcessEntry> ReadProcess(int pid, const std::string& proc_root) {
  const std::filesystem::path folder = std::filesystem::path(proc_root) / std::to_string(pid);
  const std::optional<ProcStat> stat = ParseProcStat(ReadSmallFile(folder / "stat"));
  if (!stat) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.state = stat->state;
  entry.process_group = stat->process_group;
  entry.name = ProgramNameFromCmdline(ReadSmallFile(folder / "cmdline"));
  // Kernel threads and processes waiting for their parent have an empty cmdline.
  if (entry.name.empty()) entry.name = stat->short_name;
  return entry;
}

bool ProcessEnvironmentHas(int pid, std::string_view entry, const std::string& proc_root) {
  const std::string environment =
      ReadSmallFile(std::filesystem::path(proc_root) / std::to_string(pid) / "environ");
  std::size_t begin = 0;
  while (begin < environment.size()) {
    std::size_t end = environment.find('\0', begin);
    if (end == std::string::npos) end = environment.size();
    // Whole entries are compared, so "A=1" matches neither "A=12" nor "BA=1".
    if (std::string_view(environment).substr(begin, end - begin) == entry) return true;
    begin = end + 1;
  }
  return false;
}

std::vector<ProcessEntry> SnapshotProcesses(const std::string& proc_root) {
  // The error is dropped here: an unreadable root looks like a system without processes.
  return TakeProcessSnapshot(proc_root).processes;
}

ProcessSnapshot TakeProcessSnapshot(const std::string& proc_root) {
  ProcessSnapshot snapshot;
  // When the root cannot be opened, the error is stored and the loop runs zero times.
  for (const auto& item : std::filesystem::directory_iterator(proc_root, snapshot.error)) {
    const std::optional<int> pid = PidOf(item.path().filename().string());
    if (!pid) continue;
    if (std::optional<ProcessEntry> entry = ReadProcess(*pid, proc_root)) {
      snapshot.processes.push_back(std::move(*entry));
    }
  }
  return snapshot;
}

}  // namespace Zephorama::platform
