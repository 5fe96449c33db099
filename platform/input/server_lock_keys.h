#pragma once
// The lock keys of the X display (Caps, Num and Scroll Lock), which a player
// may toggle, put back as the agent found them at a game's start at every
// end: the game's end, an exit of any kind (through the process's host
// restore), a crash (a signal-safe request on a connection kept for it,
// made ready at the start) and a kill: a record of the state found is kept
// while a game runs, locked by its agent, and the next agent on the display,
// finding it unlocked, puts the lock keys back as it says.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/input/display_change_record.h"
#include "platform/input/x_session.h"

namespace Zephorama::platform {

class ServerLockKeys {
 public:
  enum class Note { kNoted, kNoDisplay, kUnreadable };
  enum class Restore { kNotNoted, kAsFound, kRestored, kRefused, kServerGone };
  enum class Left { kNoRecord, kOwnerRuns, kRestored, kUnreadableRecord, kNoDisplay, kRefused };
  // kUnconfirmed: no answer within the bound, or a refusal; the record is
  // left for the next agent.
  enum class CrashRestore { kNotNoted, kRestored, kUnconfirmed, kServerGone };

  // How long the crash road waits for the server to confirm its request.
  static constexpr std::chrono::milliseconds kCrashAnswerBound{2000};

  struct NoteOutcome {
    Note result = Note::kNoDisplay;
    std::string record_failure;  // why no record is kept, with kNoted
  };

  // The process's one object; its restore is part of the process's host restore.
  static ServerLockKeys& Instance();

  // On the display `display_name`; empty: the one DISPLAY names at each use.
  explicit ServerLockKeys(std::string display_name = {});
  ~ServerLockKeys();
  ServerLockKeys(const ServerLockKeys&) = delete;
  ServerLockKeys& operator=(const ServerLockKeys&) = delete;

  // Where the records are kept; none until set.
  void KeepRecordsIn(const std::filesystem::path& folder);
  // The record of the display in use.
  std::filesystem::path RecordPath() const;

  // Notes which lock keys are on, recording it; a state noted already is
  // kept until it is put back.
  NoteOutcome NoteFoundState();
  // Puts the lock keys back as noted (kAsFound: they were) and forgets them
  // with their record (which a refusal leaves to the next agent).
  Restore RestoreFoundState();
  // Async-signal-safe: asks the server to put the lock keys back as noted
  // and waits at most `answer_bound` until it confirms it (a request left
  // unread when the process ends is dropped by the server). For a crash;
  // nothing else of this object is used afterwards.
  CrashRestore RestoreFoundStateAtCrash(std::chrono::milliseconds answer_bound = kCrashAnswerBound);
  // Puts the lock keys back as a record says that an agent that no longer
  // runs found them (killed before it could put them back).
  Left RestoreLeftFoundState();

 private:
  // The request that puts the noted state back, in the connection's byte order.
  static constexpr std::size_t kLockRequestSize = 16;

  std::string DisplayName() const;

  const std::string display_name_;
  mutable std::mutex lock_;
  std::unique_ptr<XSession> session_;  // guarded by lock_; kept while a state is noted
  LockKeyModifiers found_;             // guarded by lock_
  // Guarded by lock_, but for its crash drop: kept and locked while a state
  // is noted; its path is written before the connection is published.
  DisplayChangeRecord record_;
  // For the crash road, which takes no lock: the kept connection while a
  // state is noted (-1 otherwise), and its request, written before the
  // connection is published.
  std::atomic<int> crash_connection_{-1};
  unsigned char crash_request_[kLockRequestSize] = {};
};

}  // namespace Zephorama::platform
