/*
 * Reads a file's version block into memory once and answers text queries from that copy. Load
 * finds the block's size, reads it and settles the language and code page; the getters then build
 * a query path from those two numbers. A failed load leaves the object unloaded, and its getters
 * return empty texts.
 */
#include "common/FileVersionInfo.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "platform/version_resource.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::uint16_t kDefaultLanguage = 1033;   // 0x0409, US English
constexpr std::uint16_t kDefaultCodePage = 1200;   // 0x04b0, UTF-16

// "0409 04b0": the first language and code-page pair of the translation entry.
bool ParseTranslation(const std::string& text, std::uint16_t& language, std::uint16_t& code_page) {
  unsigned int first = 0;
  unsigned int second = 0;
  // Both numbers must be present. Four hex digits each fit 16 bits, and the outputs stay untouched
  // on failure.
  if (std::sscanf(text.c_str(), "%4x %4x", &first, &second) != 2) return false;
  language = static_cast<std::uint16_t>(first);
  code_page = static_cast<std::uint16_t>(second);
  return true;
}

}  // namespace

FileVersionInfo::FileVersionInfo() = default;

FileVersionInfo::~FileVersionInfo() { Release(); }

void FileVersionInfo::Release() {
  block_.reset();
  block_size_ = 0;
  path_.clear();
}

int FileVersionInfo::Load(const std::string& path) {
  // Dropping the old block first means that a failed load cannot leave the previous file's values
  // on show.
  Release();
  std::uint64_t size = 0;
  const platform::VersionSectionStatus status = platform::QueryVersionSectionSize(path, size);
  if (status == platform::VersionSectionStatus::kMissingFile) return kFileMissing;
  // Set before the remaining steps can fail, so a path alone does not mean loaded; IsLoaded also
  // asks for the block.
  path_ = path;
  // A file whose version information cannot be found, whatever the reason
  // (none, malformed headers, unreadable), has a version size of 0.
  if (status != platform::VersionSectionStatus::kFound) return kNoVersionInfo;
  block_.reset(new (std::nothrow) char[size]);
  if (!block_) return kNoMemory;
  if (!platform::ReadVersionSection(path, block_.get(), size)) {
    block_.reset();
    return kReadFailed;
  }
  block_size_ = size;
  const auto translation = platform::QueryVersionValue(std::string_view(block_.get(), size),
                                                       "\\VarFileInfo\\Translation");
  // The fallback replaces both numbers together, so a query never mixes a value from the file with
  // a default.
  if (!translation || !ParseTranslation(*translation, language_, code_page_)) {
    language_ = kDefaultLanguage;
    code_page_ = kDefaultCodePage;
  }
  return kLoaded;
}

bool FileVersionInfo::IsLoaded() const { return !path_.empty() && block_ != nullptr; }

std::string FileVersionInfo::GetFileDescription() const { return QueryString("FileDescription"); }

std::string FileVersionInfo::GetProductVersion() const { return QueryString("ProductVersion"); }

std::string FileVersionInfo::QueryString(const char* entry) const {
  if (!IsLoaded()) return std::string();
  char sub_block[128];
  // With language 1033 and code page 1200 the file description is looked up as
  // \StringFileInfo\040904b0\FileDescription; the zero padding to four digits is part of the name.
  std::snprintf(sub_block, sizeof(sub_block), "\\StringFileInfo\\%04x%04x\\%s", language_, code_page_, entry);
  const auto value =
      platform::QueryVersionValue(std::string_view(block_.get(), static_cast<std::size_t>(block_size_)), sub_block);
  return value.value_or(std::string());
}

}  // namespace Zephorama::GAMESERVER
