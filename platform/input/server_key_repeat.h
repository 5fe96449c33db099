#pragma once
// The X server's own key repeat, switched off while a game runs (a key whose
// release comes late over the network must not be typed again by the
// server) and put back as it was found at every end of the agent: the
// game's end, an exit of any kind (through the process's host restore), a
// crash (a signal-safe request on a connection kept for it) and a kill: a
// record of the switched-off repeat is kept while it is off, locked by its
// agent, and the next agent on the display, finding it unlocked, switches
// the repeat on again.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/input/display_change_record.h"
#include "platform/input/x_session.h"

namespace Zephorama::platform {

class ServerKeyRepeat {
 public:
  enum class Pause { kPaused, kNoDisplay, kUnreadable, kAlreadyOff, kRefused };
  enum class Restore { kNotPaused, kRestored, kRefused, kServerGone };
  enum class LeftOff { kNoRecord, kOwnerRuns, kRestored, kUnreadableRecord, kNoDisplay, kRefused };
  // kUnconfirmed: no answer within the bound, or a refusal; the record is
  // left for the next agent.
  enum class CrashRestore { kNotPaused, kRestored, kUnconfirmed, kServerGone };

  // How long the crash road waits for the server to confirm its request.
  static constexpr std::chrono::milliseconds kCrashAnswerBound{2000};

  struct PauseOutcome {
    Pause result = Pause::kNoDisplay;
    std::string record_failure;  // why no record is kept, with kPaused
  };

  // The process's one object; its restore is the process's host restore.
  static ServerKeyRepeat& Instance();

  // On the display `display_name`; empty: the one DISPLAY names at each use.
  explicit ServerKeyRepeat(std::string display_name = {});
  ~ServerKeyRepeat();
  ServerKeyRepeat(const ServerKeyRepeat&) = delete;
  ServerKeyRepeat& operator=(const ServerKeyRepeat&) = delete;

  // Where the records are kept; none until set.
  void KeepRecordsIn(const std::filesystem::path& folder);
  // The record of the display in use.
  std::filesystem::path RecordPath() const;

  // Switches the repeat off when it is on, recording it first.
  PauseOutcome PauseRepeat();
  // Switches it on again when PauseRepeat switched it off.
  Restore RestoreRepeat();
  // Async-signal-safe: asks the server to switch the repeat on again when
  // PauseRepeat switched it off and waits at most `answer_bound` until the
  // server confirms it (a request left unread when the process ends is
  // dropped by the server), then drops the record. For a crash; nothing
  // else of this object is used afterwards.
  CrashRestore RestoreRepeatAtCrash(std::chrono::milliseconds answer_bound = kCrashAnswerBound);
  // Switches the repeat on where a record says that an agent that no longer
  // runs switched it off (killed before it could put it back).
  LeftOff RestoreLeftOffRepeat();

 private:
  std::string DisplayName() const;

  const std::string display_name_;
  mutable std::mutex lock_;
  std::unique_ptr<XSession> session_;  // guarded by lock_; kept while the repeat is off
  // Guarded by lock_, but for its crash drop: kept and locked while the
  // repeat is off; its path is written before the connection is published.
  DisplayChangeRecord record_;
  // For the crash road, which takes no lock: the kept connection while the
  // repeat is off (-1 otherwise).
  std::atomic<int> crash_connection_{-1};
};

}  // namespace Zephorama::platform
