#pragma once
// One open key of the registry, read for string values. Construction opens
// the key (or creates it when asked) and never fails: ask IsOpen.
#include <cstdint>
#include <string>

#include "platform/registry_store.h"

namespace Zephorama::GAMESERVER {

class RegistryKey {
 public:
  // parent is never closed by this object. With create_if_missing set, a
  // missing key is created: with the given security attributes (and read,
  // set-value and create-sub-key rights whatever access asked), or with the
  // plain create when security is null.
  RegistryKey(platform::RegistryHandle parent, const std::string& sub_key, std::uint32_t access,
              bool create_if_missing, const platform::RegistrySecurity* security = nullptr);
  virtual ~RegistryKey();

  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool IsOpen() const;

  // The value's bytes up to the first zero byte, whatever the value's type.
  // False (and value untouched) when the key is closed or the value unreadable.
  bool QueryString(const std::string& name, std::string& value);

  // Closes the key for good; there is no reopen.
  void Close();

 private:
  void OpenOrCreate(std::uint32_t access, bool create_if_missing,
                    const platform::RegistrySecurity* security);

  platform::RegistryHandle key_;
  platform::RegistryHandle parent_;
  std::string sub_key_;
};

}  // namespace Zephorama::GAMESERVER
