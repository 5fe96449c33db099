/*
 * Opens one registry key at construction, or creates it when asked, and reads its values as text.
 * A null key_ is the only record of a failure or a close: the constructor reports nothing, IsOpen
 * tests the handle, and QueryString refuses to read without it.
 */
#include "common/RegistryKey.h"

#include <utility>

namespace Zephorama::GAMESERVER {

RegistryKey::RegistryKey(platform::RegistryHandle parent, const std::string& sub_key,
                         std::uint32_t access, bool create_if_missing,
                         const platform::RegistrySecurity* security)
    : parent_(std::move(parent)), sub_key_(sub_key) {
  OpenOrCreate(access, create_if_missing, security);
}

RegistryKey::~RegistryKey() { Close(); }

bool RegistryKey::IsOpen() const { return !key_.IsNull(); }

void RegistryKey::OpenOrCreate(std::uint32_t access, bool create_if_missing,
                               const platform::RegistrySecurity* security) {
  if (platform::OpenRegistryKey(parent_, sub_key_, access, key_)) return;
  if (!create_if_missing) return;
  // A create with security attributes asks for a fixed set of rights; the
  // plain create takes no rights and gets them all.
  const std::uint32_t create_access =
      security != nullptr ? platform::kRegistryKeyRead | platform::kRegistryKeySetValue |
                                platform::kRegistryKeyCreateSubKey
                          : platform::kRegistryKeyAllAccess;
  // After a failed create the handle is reset, so IsOpen answers false whatever the call left in
  // key_.
  if (!platform::CreateRegistryKey(parent_, sub_key_, create_access, security, key_)) {
    key_ = platform::RegistryHandle{};
  }
}

bool RegistryKey::QueryString(const std::string& name, std::string& value) {
  if (!IsOpen()) return false;
  std::string data;
  if (!platform::ReadRegistryValue(key_, name, data)) return false;
  value.assign(data.c_str());  // up to the first zero byte
  return true;
}

void RegistryKey::Close() {
  // A key_ equal to the parent handle is only forgotten, since the parent is not this object's to
  // close. The reset below makes a second Close, such as the destructor's, do nothing.
  if (IsOpen() && key_ != parent_) platform::CloseRegistryKey(key_);
  key_ = platform::RegistryHandle{};
}

}  // namespace Zephorama::GAMESERVER
