/*
 * Starts the monitor program as a child process that inherits one end of a private link and a
 * shared block with the game names, and talks to it over the other end. For the names to be there
 * when the child starts, call CreateBlock, WriteList and then Start. Once Start reports ready,
 * WatchProcess sends over the link, ReadEvent polls it, and Terminate ends the child. The lock
 * covers the child, held_ and the last failure.
 */
#include "GameProxy/CGameProcessMonitorClient.h"

#include "GameProxy/GameProcessList.h"
#include "GameProxy/GameProcessMonitorLink.h"
#include "platform/private_link.h"

namespace Zephorama::GAMESERVER {
namespace {

// EndChild can use it twice, so a child that hangs costs up to 4 seconds: 2 before the kill and 2
// after it.
constexpr std::chrono::milliseconds kEndWait{2000};

// Waits for the end, then forces it.
void EndChild(platform::ChildProcess& child) {
  if (child.WaitExit(kEndWait)) return;
  child.Kill();
  child.WaitExit(kEndWait);
}

}  // namespace

CGameProcessMonitorClient::~CGameProcessMonitorClient() {
  // Our end closes before the wait, so a monitor that reacts to a closed link can end by itself
  // and need not be killed.
  link_.reset();
  std::lock_guard<std::mutex> guard(lock_);
  if (monitor_.Valid()) EndChild(monitor_);
}

bool CGameProcessMonitorClient::CreateBlock() {
  // A block that exists is kept, so the names written before Start survive the call Start makes
  // here.
  if (!block_) {
    std::error_code cause;
    block_ = platform::CreateAnonymousSharedMemory("GameProcessList", kGameProcessListBytes, &cause);
    if (!block_) {
      std::lock_guard<std::mutex> guard(lock_);
      failure_ = cause;
    }
  }
  return block_.has_value();
}

std::string CGameProcessMonitorClient::LastFailure() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Gives the number and then the text, such as "12 (Cannot allocate memory)" for ENOMEM on Linux.
  return std::to_string(failure_.value()) + " (" + failure_.message() + ")";
}

CGameProcessMonitorClient::ListWrite CGameProcessMonitorClient::WriteList(const std::vector<std::string>& names) {
  if (!block_) return ListWrite::kNoBlock;
  const ProcessListWrite written = WriteGameProcessListTo(block_->mapping.bytes(), block_->mapping.size(), names);
  return written == ProcessListWrite::kWritten ? ListWrite::kWritten : ListWrite::kTooLong;
}

// Drops only this process's hold; a child already started keeps the descriptor it inherited.
// WriteList then answers kNoBlock until a new, empty block is made.
void CGameProcessMonitorClient::ReleaseBlock() { block_.reset(); }

std::vector<std::string> CGameProcessMonitorClient::Arguments(const std::string& program, int agent_pid,
                                                              const GameLaunchRecord& launch) {
  // Each value is joined to its name in a single argument, as in --ParentID=4321, so a path with
  // spaces needs no quoting.
  return {program, "--ParentID=" + std::to_string(agent_pid), "--gameID=" + std::to_string(launch.game_id),
          "--gamepath=" + launch.game_path, "--gameXmlPath=" + launch.game_xml_path};
}

CGameProcessMonitorClient::StartResult CGameProcessMonitorClient::Start(const std::string& program,
                                                                        const GameLaunchRecord& launch,
                                                                        std::chrono::milliseconds ready_timeout) {
  // Called before lock_ is taken, because CreateBlock takes it to store a failure.
  if (!CreateBlock()) return StartResult::kNoLink;
  std::lock_guard<std::mutex> guard(lock_);
  // Both are asked: a monitor that ended by itself leaves held_ true, and it must not block a new
  // start.
  if (held_ && monitor_.IsRunning()) return StartResult::kAlreadyRunning;
  std::optional<platform::PrivateLinkPair> link = platform::CreatePrivateLink(&failure_);
  if (!link) return StartResult::kNoLink;
  platform::ChildSpawnRequest request;
  request.program = program;
  request.arguments = Arguments(program, platform::CurrentProcessId(), launch);
  request.inherited = {link->childs.get(), block_->descriptor.get()};
  monitor_ = platform::ChildProcess::Spawn(request, nullptr, &failure_);
  // Our copy of the child's end is closed whether or not the spawn worked. While it stayed open,
  // the link would not read as closed when the child dies.
  link->childs.reset();
  if (!monitor_.Valid()) return StartResult::kSpawnFailed;
  held_ = true;
  link_ = std::move(link->ours);
  // Waits on the link (index 0) and on the child (index 1) together, so a monitor that dies early
  // ends the wait at once and not at the timeout.
  const std::optional<std::size_t> first =
      platform::WaitForReadable({link_.get(), monitor_.Descriptor()}, ready_timeout);
  if (first && *first == 0) {
    const platform::LinkMessage message = platform::ReceiveLinkMessage(link_.get(), std::chrono::milliseconds(0));
    if (message.status == platform::LinkReceive::kMessage && message.bytes == monitorlink::kReady) {
      return StartResult::kReady;
    }
  }
  // No index means the time ran out. Index 1, or a first message other than kReady, counts as
  // ended before ready, and the child is ended in either case.
  const bool timed_out = !first;
  link_.reset();
  EndChild(monitor_);
  held_ = false;
  return timed_out ? StartResult::kTimedOut : StartResult::kEndedBeforeReady;
}

int CGameProcessMonitorClient::Pid() const {
  std::lock_guard<std::mutex> guard(lock_);
  return monitor_.Valid() ? monitor_.Pid() : 0;
}

bool CGameProcessMonitorClient::Held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

bool CGameProcessMonitorClient::Ended() {
  std::lock_guard<std::mutex> guard(lock_);
  // A wait of zero only polls; a client that never started a monitor answers false.
  return monitor_.Valid() && monitor_.WaitExit(std::chrono::milliseconds(0)).has_value();
}

bool CGameProcessMonitorClient::WatchProcess(int pid) {
  return link_.valid() && platform::SendLinkMessage(link_.get(), monitorlink::kWatchPrefix + std::to_string(pid));
}

// Reads at most one message and never waits. An unknown message and an empty link both give kNone;
// any other receive status counts as a closed link.
CGameProcessMonitorClient::Event CGameProcessMonitorClient::ReadEvent() {
  if (!link_.valid()) return Event::kLinkClosed;
  const platform::LinkMessage message = platform::ReceiveLinkMessage(link_.get(), std::chrono::milliseconds(0));
  if (message.status == platform::LinkReceive::kMessage) {
    return message.bytes == monitorlink::kGamesExited ? Event::kGamesExited : Event::kNone;
  }
  return message.status == platform::LinkReceive::kTimedOut ? Event::kNone : Event::kLinkClosed;
}

bool CGameProcessMonitorClient::Terminate() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!held_) return false;
  // Goes from mild to hard: the stop message, then the request to end, then EndChild, which kills
  // after its wait.
  if (link_.valid()) platform::SendLinkMessage(link_.get(), monitorlink::kStop);
  monitor_.RequestEnd();
  EndChild(monitor_);
  // Makes a second call return false. The child object is kept, so Ended and Pid can still answer.
  held_ = false;
  return true;
}

}  // namespace Zephorama::GAMESERVER
