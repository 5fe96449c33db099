#pragma once
// The key and initialisation vector with which configuration values (the
// container file's secret access key) are encrypted. They are host settings,
// read from a small file beside the container file, and are never logged.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

struct ConfigCipherKey {
  std::string key;  // 32 ASCII letters and digits, used as they are
  std::string iv;   // 16 ASCII letters and digits
};

class ConfigCipherSettings {
 public:
  // The process-wide holder. Its first use loads DefaultFilePath() when that
  // file exists.
  static ConfigCipherSettings& instance();

  // <system root>/qz-config/config_cipher.conf
  static std::filesystem::path DefaultFilePath();

  // Refuses (false, nothing changed) unless key is exactly 32 and iv exactly
  // 16 ASCII letters or digits.
  bool Set(const std::string& key, const std::string& iv);
  std::optional<ConfigCipherKey> Get() const;
  // Forgets the key and iv.
  void Clear();

  // Reads lines "key=<32 chars>" and "iv=<16 chars>"; blank lines and lines
  // beginning with '#' are skipped. Anything else, a repeated or missing name,
  // or an unreadable file refuses the whole file (false, nothing changed).
  bool LoadFromFile(const std::filesystem::path& path);

 private:
  ConfigCipherSettings() = default;

  mutable std::mutex mutex_;
  std::optional<ConfigCipherKey> cipher_;  // guarded by mutex_
};

}  // namespace Zephorama::GAMESERVER
