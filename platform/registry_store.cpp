/*
 * Keeps a registry-like tree on disk: a key is a folder and a value is a file whose suffix tells
 * its type. Open and create turn a backslash path into a handle holding the folder and the granted
 * access, and reads and writes check that access each time. Numbers are stored as decimal text and
 * handed back as raw bytes, while strings and binary data pass unchanged. Writes go through a
 * temporary file and a rename. Output parameters change only on success, and failures are reported
 * as plain false.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/byte_order.h"
#include "platform/system_paths.h"

namespace Zephorama::platform {

namespace fs = std::filesystem;

namespace {

// Decides both the file suffix and how the stored text is decoded.
enum class ValueType { kString, kDword, kQword, kBinary };

struct ValueKind {
  ValueType type;
  const char* suffix;
};

// Each type needs one row: WriteValue finds the file to write through this table and removes the
// files of the other rows.
constexpr ValueKind kValueKinds[] = {
    {ValueType::kString, ".sz"},
    {ValueType::kDword, ".dword"},
    {ValueType::kQword, ".qword"},
    {ValueType::kBinary, ".binary"},
};

// A key name must stay one folder below its parent.
bool IsUsableKeyName(const std::string& name) {
  // The length 2 is needed, because a plain literal would end at the NUL and leave only '/' in the
  // set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// A value name becomes a file name with a suffix, so only '/' and NUL harm.
bool IsUsableValueName(const std::string& name) {
  return name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Splits "A\B\C" into its key names; empty text is the key itself.
std::optional<std::vector<std::string>> SplitKeyPath(const std::string& sub_key) {
  // "A\B" gives A and B. A leading, trailing or doubled backslash makes an empty name, which
  // rejects the whole path.
  std::vector<std::string> names;
  if (sub_key.empty()) return names;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = sub_key.find('\\', start);
    std::string name = sub_key.substr(start, end == std::string::npos ? end : end - start);
    if (!IsUsableKeyName(name)) return std::nullopt;
    names.push_back(std::move(name));
    if (end == std::string::npos) return names;
    start = end + 1;
  }
}

bool IsFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The value Path as a string becomes "Path.sz". An empty value name is allowed and gives ".sz".
fs::path ValuePath(const RegistryHandle& key, const std::string& name, const ValueKind& kind) {
  return key.folder / (name + kind.suffix);
}

// The one stored file of a value; none when missing or stored as two types.
std::optional<ValueKind> FindValueKind(const RegistryHandle& key, const std::string& name) {
  std::optional<ValueKind> found;
  for (const ValueKind& kind : kValueKinds) {
    // Only regular files count, so a subkey folder that happens to be called "Path.sz" is not
    // taken for a value.
    if (!IsFile(ValuePath(key, name, kind))) continue;
    if (found) return std::nullopt;
    found = kind;
  }
  return found;
}

// An empty file gives empty text, which differs from the nothing returned when the file cannot be
// read.
std::optional<std::string> ReadFileBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

// Decimal digits, optionally surrounded by blanks or a line end.
std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t max) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (begin == end) return std::nullopt;
  std::uint64_t number = 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  const auto [stop, error] = std::from_chars(first, last, number);
  // The whole trimmed text must be digits: "12 " gives 12, while "-5", "+5" and "12x" fail. For a
  // 32-bit value 4294967296 is refused instead of being cut to 0.
  if (error != std::errc() || stop != last || number > max) return std::nullopt;
  return number;
}

// Callers get the number as four bytes in the order StoreLe32 writes, not as the text in the file.
std::string Dword(std::uint32_t number) {
  unsigned char bytes[4];
  StoreLe32(bytes, number);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

std::string Qword(std::uint64_t number) {
  unsigned char bytes[8];
  StoreLe64(bytes, number);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

std::optional<std::string> DecodeValue(ValueType type, const std::string& stored) {
  if (type == ValueType::kDword) {
    const auto number = ParseNumber(stored, std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::nullopt;
    return Dword(static_cast<std::uint32_t>(*number));
  }
  if (type == ValueType::kQword) {
    const auto number = ParseNumber(stored, std::numeric_limits<std::uint64_t>::max());
    if (!number) return std::nullopt;
    return Qword(*number);
  }
  // Strings and binary data are returned byte for byte, with no terminator added or removed.
  return stored;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, since trying again could loop forever.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A name no value file can have: the text after its last dot is never a type.
fs::path TemporaryPath(const fs::path& target) {
  // The process id separates processes and the counter separates calls within one, so parallel
  // writers of the same value do not share a temporary file.
  static std::atomic<unsigned> counter{0};
  return fs::path(target.string() + ".tmp" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
}

// Writes a new file beside the target and renames it over the target, so a
// reader sees the old content or the new one, never a part.
bool ReplaceFile(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = TemporaryPath(target);
  // O_EXCL refuses a name that already exists instead of writing into a foreign file. The mode is
  // still narrowed by the umask.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes);
  // Some file systems report a failed write only at close, so its result decides about the rename
  // as well.
  const bool closed = ::close(fd) == 0;
  std::error_code error;
  if (written && closed) fs::rename(temporary, target, error);
  if (!written || !closed || error) {
    // Covers a failed rename too, so the temporary file is not left beside the values. The removal
    // may overwrite `error`, which is no longer needed.
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

// The shared way in for the four public write functions, which differ only in the type and the
// stored text.
bool WriteValue(const RegistryHandle& key, const std::string& name, ValueType type,
                std::string_view stored) {
  if (key.IsNull() || (key.access & kRegistryKeySetValue) == 0 || !IsUsableValueName(name)) {
    return false;
  }
  // The new file comes first and the files of other types go afterwards. If writing fails, a value
  // stored earlier under another type is still there.
  for (const ValueKind& kind : kValueKinds) {
    if (kind.type != type) continue;
    if (!ReplaceFile(ValuePath(key, name, kind), stored)) return false;
  }
  for (const ValueKind& kind : kValueKinds) {
    std::error_code error;
    if (kind.type != type) fs::remove(ValuePath(key, name, kind), error);
  }
  return true;
}

// Makes one key folder; false when it cannot exist as a folder.
bool MakeKeyFolder(const fs::path& folder, std::vector<fs::path>& created) {
  std::error_code error;
  // False without an error means that the folder was already there, perhaps made by another
  // process just now. It is then left out of `created`, so its mode is not touched later.
  if (fs::create_directory(folder, error)) {
    created.push_back(folder);
    return true;
  }
  return !error && IsFolder(folder);
}

// The hive exists on a Windows host from the start; here the first key
// created below it brings its folder into being.
bool EnsureHive(const RegistryHandle& parent) {
  if (IsFolder(parent.folder)) return true;
  // Only the root folder may be brought into being this way; a handle to any other key whose
  // folder has gone fails.
  if (parent.folder != LocalMachineRoot().folder) return false;
  std::error_code error;
  fs::create_directories(parent.folder, error);
  return IsFolder(parent.folder);
}

// Applies the requested mode deepest first, so a mode without write rights
// does not stop the work on the folders above.
bool ApplySecurity(const std::vector<fs::path>& created, const RegistrySecurity* security) {
  if (security == nullptr) return true;
  for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
    std::error_code error;
    fs::permissions(*folder, security->mode, fs::perm_options::replace, error);
    if (error) return false;
  }
  return true;
}

}  // namespace

// Compares the path text and the access bits, so two handles to one key with different access are
// unequal.
bool operator==(const RegistryHandle& left, const RegistryHandle& right) {
  return left.folder == right.folder && left.access == right.access;
}

bool operator!=(const RegistryHandle& left, const RegistryHandle& right) {
  return !(left == right);
}

// Builds the handle without touching the disk, so the folder may not exist yet; CreateRegistryKey
// makes it when first needed.
RegistryHandle LocalMachineRoot() {
  return RegistryHandle{SystemRoot() / "etc" / "registry" / "HKLM", kRegistryKeyAllAccess};
}

// Creates nothing. An empty sub_key gives a second handle to the parent's own folder, with the
// access asked for here.
bool OpenRegistryKey(const RegistryHandle& parent, const std::string& sub_key,
                     std::uint32_t access, RegistryHandle& key) {
  const auto names = SplitKeyPath(sub_key);
  if (parent.IsNull() || !names) return false;
  fs::path folder = parent.folder;
  for (const std::string& name : *names) folder /= name;
  if (!IsFolder(folder)) return false;
  key = RegistryHandle{folder, access};
  return true;
}

bool CreateRegistryKey(const RegistryHandle& parent, const std::string& sub_key,
                       std::uint32_t access, const RegistrySecurity* security,
                       RegistryHandle& key) {
  const auto names = SplitKeyPath(sub_key);
  if (parent.IsNull() || !names || !EnsureHive(parent)) return false;
  const bool may_create = (parent.access & kRegistryKeyCreateSubKey) != 0;
  fs::path folder = parent.folder;
  std::vector<fs::path> created;
  for (const std::string& name : *names) {
    folder /= name;
    // Existing steps need no right to create, so a handle without that right can still reach a key
    // that is already there.
    if (IsFolder(folder)) continue;
    if (!may_create || !MakeKeyFolder(folder, created)) return false;
  }
  // Runs after the whole path exists, since a strict mode on an upper folder could block making
  // the ones below. Folders that were there before keep their mode.
  if (!ApplySecurity(created, security)) return false;
  key = RegistryHandle{folder, access};
  return true;
}

// No descriptor is held by a handle, so closing just resets it to the default one.
void CloseRegistryKey(RegistryHandle& key) { key = RegistryHandle{}; }

bool ReadRegistryValue(const RegistryHandle& key, const std::string& name, std::string& data) {
  if (key.IsNull() || (key.access & kRegistryKeyRead) == 0 || !IsUsableValueName(name)) {
    return false;
  }
  // A value stored under two types is treated as missing, because nothing tells which file is the
  // current one.
  const auto kind = FindValueKind(key, name);
  if (!kind) return false;
  const auto stored = ReadFileBytes(ValuePath(key, name, *kind));
  if (!stored) return false;
  auto decoded = DecodeValue(kind->type, *stored);
  if (!decoded) return false;
  data = std::move(*decoded);
  return true;
}

bool WriteRegistryString(const RegistryHandle& key, const std::string& name,
                         std::string_view text) {
  return WriteValue(key, name, ValueType::kString, text);
}

bool WriteRegistryBinary(const RegistryHandle& key, const std::string& name,
                         std::string_view bytes) {
  return WriteValue(key, name, ValueType::kBinary, bytes);
}

bool WriteRegistryDword(const RegistryHandle& key, const std::string& name,
                        std::uint32_t number) {
  // The number 7 is stored as the text "7" in a ".dword" file, and ReadRegistryValue turns it back
  // into four bytes.
  return WriteValue(key, name, ValueType::kDword, std::to_string(number));
}

bool WriteRegistryQword(const RegistryHandle& key, const std::string& name,
                        std::uint64_t number) {
  // Decimal text holds the full 64-bit range, and ParseNumber accepts it up to the largest value.
  return WriteValue(key, name, ValueType::kQword, std::to_string(number));
}

}  // namespace Zephorama::platform
