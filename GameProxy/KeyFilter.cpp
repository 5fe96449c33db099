/*
 * Swallows the key press that would complete a forbidden combination, and keeps the table of held
 * keys needed to recognise one. Presses go through Check, which marks the key as down and compares
 * the table with the combinations; ReleaseKey and Reset clear marks again, so a caller has to
 * report releases as well as presses. Combinations and presses are both folded to side-neutral
 * codes before they meet. One mutex guards the combinations, the set of keys they use and the
 * held-key table, so a reload cannot interleave with a check.
 */
#include "GameProxy/KeyFilter.h"

#include <filesystem>
#include <system_error>

#include <boost/property_tree/xml_parser.hpp>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {
namespace {

constexpr std::int32_t kShift = 16, kControl = 17, kAlt = 18, kTab = 9, kEscape = 27, kF4 = 115, kLeftSuper = 91;
constexpr std::int32_t kKeyCount = 256;

// Guards every index into key_down_, which has 256 entries; codes from messages and from the
// filter file are both tested here first.
bool InTable(std::int32_t virtual_key) { return virtual_key >= 0 && virtual_key < kKeyCount; }

struct NamedKey {
  std::int32_t virtual_key;
  const char* name;
};

constexpr NamedKey kKeyNames[] = {
    {8, "Backspace"}, {9, "Tab"},     {13, "Enter"},      {16, "Shift"},       {17, "Ctrl"},  {18, "Alt"},
    {19, "Pause"},    {20, "Caps Lock"}, {27, "Esc"},     {32, "Space"},       {33, "Page Up"}, {34, "Page Down"},
    {35, "End"},      {36, "Home"},   {37, "Left"},       {38, "Up"},          {39, "Right"}, {40, "Down"},
    {44, "Print Screen"}, {45, "Insert"}, {46, "Delete"}, {91, "Left Windows"}, {92, "Right Windows"},
    {93, "Application"}, {144, "Num Lock"}, {145, "Scroll Lock"}, {160, "Shift"}, {161, "Right Shift"},
    {162, "Ctrl"},    {163, "Right Ctrl"}, {164, "Alt"},  {165, "Right Alt"},
};

// The folded codes of a filter item's keys in file order; -1 and codes
// outside the key table are skipped.
std::vector<std::int32_t> ReadItem(const boost::property_tree::ptree& item) {
  std::vector<std::int32_t> combination;
  for (const auto& [name, key] : item) {
    if (name != "key") continue;
    // The default of -1 stands in for a missing attribute as well as one that does not parse as a
    // number, so neither throws.
    const std::int32_t value = key.get<std::int32_t>("<xmlattr>.value", -1);
    if (value == -1 || !InTable(value)) continue;
    combination.push_back(KeyFilter::FoldKey(value));
  }
  return combination;
}

}  // namespace

KeyFilter::KeyFilter() { UseCombinations(BuiltInCombinations()); }

KeyFilter& KeyFilter::Instance() {
  static KeyFilter filter;
  return filter;
}

std::string KeyFilter::DefaultPath() { return (platform::ExecutableFolder() / "config" / "keycode_filter.xml").string(); }

std::vector<std::vector<std::int32_t>> KeyFilter::BuiltInCombinations() {
  return {{kAlt, kF4}, {kAlt, kTab}, {kControl, kEscape}, {kLeftSuper}};
}

// The list is built locally and installed only once the whole file has been read, so an error
// halfway leaves no partial list. A file without the input_filter.key_filter node also ends in the
// catch block, because get_child throws for a missing path.
bool KeyFilter::Load(const std::string& path) {
  // With an error code, exists() reports a failed lookup as false instead of throwing, so it is
  // handled like a missing file.
  std::error_code exists_error;
  if (!std::filesystem::exists(path, exists_error)) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::KB FILTER] cann't found  fbc_key_filte.xml in Config Directory....!";
    UseCombinations(BuiltInCombinations());
    return false;
  }
  std::vector<std::vector<std::int32_t>> combinations;
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(path, tree);
    for (const auto& [name, item] : tree.get_child("input_filter.key_filter")) {
      if (name == "filter_item") combinations.push_back(ReadItem(item));
    }
  } catch (const boost::property_tree::ptree_error& error) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::KB FILTER] unreadable filter file, built-in combinations hold: "
                              << error.what();
    UseCombinations(BuiltInCombinations());
    return false;
  }
  UseCombinations(std::move(combinations));
  return true;
}

// Both members change under one lock, because Check uses trigger_keys_ to decide whether
// combinations_ needs searching at all.
void KeyFilter::UseCombinations(std::vector<std::vector<std::int32_t>> combinations) {
  std::lock_guard<std::mutex> guard(lock_);
  combinations_ = std::move(combinations);
  trigger_keys_.clear();
  for (const auto& combination : combinations_) trigger_keys_.insert(combination.begin(), combination.end());
}

std::vector<std::vector<std::int32_t>> KeyFilter::Combinations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return combinations_;
}

// Left and right variants share one code, so a combination written with 18 matches 164 and 165
// too. Codes without a variant come back unchanged.
std::int32_t KeyFilter::FoldKey(std::int32_t virtual_key) {
  switch (virtual_key) {
    case 92: return kLeftSuper;
    case 160:
    case 161: return kShift;
    case 162:
    case 163: return kControl;
    case 164:
    case 165: return kAlt;
    default: return virtual_key;
  }
}

std::string KeyFilter::KeyName(std::int32_t virtual_key) {
  for (const NamedKey& key : kKeyNames) {
    if (key.virtual_key == virtual_key) return key.name;
  }
  // Virtual key codes of digits and capital letters equal their ASCII codes, so the code itself is
  // the character.
  if ((virtual_key >= '0' && virtual_key <= '9') || (virtual_key >= 'A' && virtual_key <= 'Z')) {
    return std::string(1, static_cast<char>(virtual_key));
  }
  // 112 to 135 are F1 to F24; 115, for example, gives 115 - 111 = F4.
  if (virtual_key >= 112 && virtual_key <= 135) return "F" + std::to_string(virtual_key - 111);
  return "Key " + std::to_string(virtual_key);
}

// The caller must hold lock_, and the returned pointer is good only while it does, since it points
// into combinations_. The first full match in list order wins.
const std::vector<std::int32_t>* KeyFilter::MatchedCombination() const {
  for (const auto& combination : combinations_) {
    // With no keys to test, all_down would stay true and an empty combination would match every
    // time.
    if (combination.empty()) continue;
    bool all_down = true;
    for (const std::int32_t key : combination) all_down = all_down && key_down_[key] != 0;
    if (all_down) return &combination;
  }
  return nullptr;
}

// With the built-in list, pressing 164 marks 18 and passes, as F4 is still up. Pressing 115 then
// finds 18 and 115 both down and returns false.
bool KeyFilter::Check(std::int32_t virtual_key, std::int32_t state) {
  // A tap presses the key as much as a press does.
  if (state != kStatePress && state != kStateUntoggledTap && state != kStateToggledTap) return true;
  if (!InTable(virtual_key)) return true;
  std::lock_guard<std::mutex> guard(lock_);
  if (combinations_.empty()) return true;
  const std::int32_t folded = FoldKey(virtual_key);
  key_down_[folded] = 1;
  key_down_[virtual_key] = 1;
  // A key that no combination uses cannot complete one, so it passes even while a full combination
  // is marked down.
  if (trigger_keys_.count(folded) == 0) return true;
  const std::vector<std::int32_t>* matched = MatchedCombination();
  if (matched == nullptr) return true;
  if (const auto count = skip_pace_.Admit()) {
    std::string names;
    for (std::size_t i = 0; i < matched->size(); ++i) {
      if (i > 0) names += "+";
      names += KeyName((*matched)[i]);
    }
    ZEB_LOG(loglevel::kInfo) << "[FILTER-OP] Skip when down:" << names << LogPace::HeldBackText(*count);
  }
  // The swallowed press never reaches the game, so its mark is taken back. The other keys stay
  // marked: with Alt still held, a following Tab is caught as well.
  key_down_[folded] = 0;
  key_down_[virtual_key] = 0;
  return false;
}

// Clears the same two marks that Check sets, the key's own code and its folded one.
void KeyFilter::ReleaseKey(std::int32_t virtual_key) {
  if (!InTable(virtual_key)) return;
  std::lock_guard<std::mutex> guard(lock_);
  key_down_[virtual_key] = 0;
  key_down_[FoldKey(virtual_key)] = 0;
}

void KeyFilter::Reset() {
  ZEB_LOG(loglevel::kInfo) << "reset key state";
  std::lock_guard<std::mutex> guard(lock_);
  key_down_.fill(0);
}

}  // namespace Zephorama::GAMESERVER
