#pragma once
// The registry as a folder tree. The local-machine hive is the folder
// <root>/etc/registry/HKLM; a key path such as "SOFTWARE\zephorama" names
// sub-folders of its parent key, and each value is one file in the key's
// folder, named after the value with a suffix for its type (".sz", ".dword",
// ".qword", ".binary"). String and binary values hold their bytes, numbers
// their decimal text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Zephorama::platform {

// Access rights of an open key.
constexpr std::uint32_t kRegistryKeyRead = 0x1;          // read values
constexpr std::uint32_t kRegistryKeySetValue = 0x2;      // write values
constexpr std::uint32_t kRegistryKeyCreateSubKey = 0x4;  // create keys below it
constexpr std::uint32_t kRegistryKeyAllAccess =
    kRegistryKeyRead | kRegistryKeySetValue | kRegistryKeyCreateSubKey;

// An open key: its folder and the rights it was opened with. A handle with
// an empty folder is the null handle. Handles own nothing, so copies are free
// and two handles of the same key with the same rights compare equal.
struct RegistryHandle {
  std::filesystem::path folder;
  std::uint32_t access = 0;

  bool IsNull() const { return folder.empty(); }
};

bool operator==(const RegistryHandle& left, const RegistryHandle& right);
bool operator!=(const RegistryHandle& left, const RegistryHandle& right);

// Security attributes of a key being created: the permission mode of the
// folders the creation makes.
struct RegistrySecurity {
  std::filesystem::perms mode = std::filesystem::perms::owner_all;
};

// The local-machine hive, with all access rights. Follows ZEB_SYSTEM_ROOT at
// the time of the call.
RegistryHandle LocalMachineRoot();

// Opens the existing key sub_key below parent. An empty sub_key opens the
// parent itself. Key paths with empty, "." or ".." components, or with '/' or
// NUL in a component, are refused. False leaves key untouched.
bool OpenRegistryKey(const RegistryHandle& parent, const std::string& sub_key,
                     std::uint32_t access, RegistryHandle& key);

// Opens sub_key below parent, creating it and any missing keys on its path
// first; the parent needs the create-sub-key right when something is created.
// Folders created here get security->mode, or the process's default mode when
// security is null. The same path rules as OpenRegistryKey apply.
bool CreateRegistryKey(const RegistryHandle& parent, const std::string& sub_key,
                       std::uint32_t access, const RegistrySecurity* security,
                       RegistryHandle& key);

// Forgets the key; the handle becomes null.
void CloseRegistryKey(RegistryHandle& key);

// A value's data as the registry returns it: the bytes of a string or binary
// value, the 4 or 8 little-endian bytes of a dword or qword. False when the key
// lacks the read right, the value is missing, its name is unusable, its number
// text is malformed or out of range, or two types of it exist at once.
bool ReadRegistryValue(const RegistryHandle& key, const std::string& name, std::string& data);

// Writes a value of the given type, replacing any value of that name (of any
// type). The file is replaced atomically. Needs the set-value right.
bool WriteRegistryString(const RegistryHandle& key, const std::string& name,
                         std::string_view text);
bool WriteRegistryBinary(const RegistryHandle& key, const std::string& name,
                         std::string_view bytes);
bool WriteRegistryDword(const RegistryHandle& key, const std::string& name, std::uint32_t number);
bool WriteRegistryQword(const RegistryHandle& key, const std::string& name, std::uint64_t number);

}  // namespace Zephorama::platform
