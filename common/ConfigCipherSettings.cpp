/*
 * Holds the key and iv pair that other code copies out with Get, guarding it with one mutex. The
 * first call of instance tries the default file. Each line passes through LoadFromFile into local
 * values, and only a complete pair reaches Set, which checks both texts before it replaces the
 * stored pair. A refused file or a refused Set therefore leaves the earlier pair in place.
 */
#include "common/ConfigCipherSettings.h"

#include <fstream>
#include <system_error>

#include "platform/debug_output.h"
#include "platform/system_paths.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr size_t kKeyLength = 32;
constexpr size_t kIvLength = 16;

bool IsAsciiAlphanumeric(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Takes the value of "name=value" into slot; false for a repeated name.
bool TakeValue(const std::string& line, const std::string& name, std::optional<std::string>& slot) {
  // An empty value counts as taken too, so "key=" followed by a second "key=" line is a
  // repetition.
  if (slot) return false;
  slot = line.substr(name.size() + 1);
  return true;
}

bool StartsWith(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ConfigCipherSettings& ConfigCipherSettings::instance() {
  // The initializer runs once even when several threads arrive together. The object is never
  // deleted, so it stays usable while other statics are destroyed at exit.
  static ConfigCipherSettings* holder = [] {
    auto* settings = new ConfigCipherSettings();
    const std::filesystem::path path = DefaultFilePath();
    std::error_code error;
    // A file that does not exist is passed over silently; only one that exists and is refused is
    // reported, by path and without its contents.
    if (std::filesystem::exists(path, error) && !settings->LoadFromFile(path)) {
      platform::OutputDebugLine("[ZEB]Config cipher settings refused: " + path.string());
    }
    return settings;
  }();
  return *holder;
}

std::filesystem::path ConfigCipherSettings::DefaultFilePath() {
  return platform::MapFixedWindowsPath("C:\\qz-config\\config_cipher.conf");
}

bool ConfigCipherSettings::Set(const std::string& key, const std::string& iv) {
  if (!IsAsciiAlphanumeric(key, kKeyLength) || !IsAsciiAlphanumeric(iv, kIvLength)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  cipher_ = ConfigCipherKey{key, iv};
  return true;
}

std::optional<ConfigCipherKey> ConfigCipherSettings::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cipher_;
}

void ConfigCipherSettings::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cipher_.reset();
}

bool ConfigCipherSettings::LoadFromFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::optional<std::string> key;
  std::optional<std::string> iv;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // files edited on Windows
    // The blank test must come first: it also catches the empty line, on which front() would be
    // undefined.
    if (IsBlank(line) || line.front() == '#') continue;
    bool ok = false;
    if (StartsWith(line, "key=")) {
      ok = TakeValue(line, "key", key);
    } else if (StartsWith(line, "iv=")) {
      ok = TakeValue(line, "iv", iv);
    }
    if (!ok) return false;
  }
  // The loop ends at the end of the file and on a read error alike; bad() tells the two apart.
  if (file.bad() || !key || !iv) return false;
  return Set(*key, *iv);
}

}  // namespace Zephorama::GAMESERVER
