/*
 * Keeps one mutex-guarded map of named entries for the whole process. AddName must come before
 * SetValueByName, which fills existing entries only; a successful match also raises the flag that
 * IsReady reads without the lock. Entries hands out copies, so callers can use them after the lock
 * is released.
 */
#include "common/NamedChannelTable.h"

#include <algorithm>
#include <cctype>

namespace Zephorama::GAMESERVER {

namespace {

std::string AsciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return text;
}

}  // namespace

NamedChannelTable& NamedChannelTable::Instance() {
  static NamedChannelTable table;
  return table;
}

void NamedChannelTable::AddName(const std::string& name, std::int32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  NamedChannelEntry entry;
  entry.index = index;
  // Adding a known name again drops its value and ready mark but leaves the table's ready_ as it
  // was.
  entries_[name] = entry;
}

bool NamedChannelTable::SetValueByName(const std::string& name, std::int32_t value) {
  const std::string wanted = AsciiLower(name);
  std::lock_guard<std::mutex> guard(lock_);
  // The map's keys are case-sensitive, so find would not do; if "Game" and "game" both exist, only
  // the first in map order is set.
  for (auto& [key, entry] : entries_) {
    if (AsciiLower(key) != wanted) continue;
    entry.value = value;
    entry.ready = true;
    ready_ = true;
    return true;
  }
  return false;
}

std::vector<NamedChannelEntry> NamedChannelTable::Entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<NamedChannelEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) entries.push_back(entry);
  return entries;
}

void NamedChannelTable::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
  ready_ = false;
}

bool SetChannelValueByName(const std::string& name, std::int32_t value) {
  return NamedChannelTable::Instance().SetValueByName(name, value);
}

}  // namespace Zephorama::GAMESERVER
