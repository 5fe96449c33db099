#pragma once
// A record of a change that this agent made to an X display for the time a
// game runs (the server's key repeat switched off, the lock keys a player
// may toggle), kept beside the logs and locked by its agent while the
// change lasts, so that an agent that starts after a kill, finding it
// unlocked, can undo the change. It appears under its name only whole and
// locked: it is written and locked under a name of this process's own, then
// linked into place, so that an agent starting meanwhile never takes it for
// one a killed agent left.
//
// Not thread-safe: its owner guards it, except DropAtCrash.
#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

class DisplayChangeRecord {
 public:
  enum class Left { kNone, kOwnerRuns, kUnreadable, kUndone, kNotUndone };

  // The records are named `prefix` followed by the display's name.
  explicit DisplayChangeRecord(std::string prefix);
  DisplayChangeRecord(const DisplayChangeRecord&) = delete;
  DisplayChangeRecord& operator=(const DisplayChangeRecord&) = delete;

  // Where the records are kept; none until set.
  void KeepIn(const std::filesystem::path& folder);
  // The record of `display`; empty while no folder is set.
  std::filesystem::path PathFor(const std::string& display) const;

  // Keeps a record of `display` holding `content` (lines, each ending in a
  // line feed) and locks it; why none is kept, empty when it is. A record
  // that another agent holds is waited for a moment: it may be removing one
  // that a killed agent left.
  std::string Keep(const std::string& display, const std::string& content);
  // Removes the record kept: the change is undone.
  void Drop();
  // Unlocks the record kept and leaves it: the next agent undoes the change.
  void LeaveToNextAgent();
  // Async-signal-safe: removes the record kept. For a crash; nothing else of
  // this object is used afterwards.
  void DropAtCrash();

  // Where an agent that no longer runs left a record of `display`: calls
  // `undo` with the record's text (its display and agent lines, then the
  // content it was kept with) while holding the record, so that no other
  // agent takes it meanwhile, and removes it when `undo` says it has undone
  // the change.
  Left UndoLeftChange(const std::string& display, const std::function<bool(const std::string& text)>& undo);

 private:
  const std::string prefix_;
  std::filesystem::path folder_;
  UniqueFd record_;  // locked while the change lasts
  std::filesystem::path record_path_;
  // The record's path for the crash road, which may not allocate.
  char crash_path_[PATH_MAX] = {};
};

}  // namespace Zephorama::platform
