#pragma once
// Key combinations the game must not receive: the press that completes one
// is swallowed. The combinations come from the filter file; without a
// readable file a built-in list of system combinations holds, so the filter
// never opens up by accident.
#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/LogPace.h"

namespace Zephorama::GAMESERVER {

class KeyFilter {
 public:
  // Pressing the key (1), releasing it (2), tapping it towards off (3) or on (4).
  static constexpr std::int32_t kStatePress = 1;
  static constexpr std::int32_t kStateRelease = 2;
  static constexpr std::int32_t kStateUntoggledTap = 3;
  static constexpr std::int32_t kStateToggledTap = 4;

  // Starts with the built-in combinations.
  KeyFilter();

  // The process-wide filter the proxy uses.
  static KeyFilter& Instance();
  // The filter file beside the agent.
  static std::string DefaultPath();
  // Alt+F4, Alt+Tab, Ctrl+Esc and the Super key.
  static std::vector<std::vector<std::int32_t>> BuiltInCombinations();

  // Reads the filter file. False when it is missing or unreadable; the
  // built-in combinations hold then.
  bool Load(const std::string& path);
  // False when the press (taps included) completes a combination.
  bool Check(std::int32_t virtual_key, std::int32_t state);
  void ReleaseKey(std::int32_t virtual_key);
  void Reset();
  static std::int32_t FoldKey(std::int32_t virtual_key);
  // A key's name as the filter's log lines write it.
  static std::string KeyName(std::int32_t virtual_key);

  std::vector<std::vector<std::int32_t>> Combinations() const;

 private:
  void UseCombinations(std::vector<std::vector<std::int32_t>> combinations);
  const std::vector<std::int32_t>* MatchedCombination() const;

  mutable std::mutex lock_;
  std::vector<std::vector<std::int32_t>> combinations_;  // guarded by lock_
  std::set<std::int32_t> trigger_keys_;                  // guarded by lock_
  std::array<std::uint8_t, 256> key_down_{};             // guarded by lock_
  LogPace skip_pace_;  // "[FILTER-OP] Skip when down:", which a frame's presses would repeat
};

}  // namespace Zephorama::GAMESERVER
