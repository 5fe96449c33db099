#pragma once
// Reads a file's version information: the file description and the product
// version for the file's first translation.
#include <cstdint>
#include <memory>
#include <string>

namespace Zephorama::GAMESERVER {

class FileVersionInfo {
 public:
  static constexpr int kLoaded = 0;
  static constexpr int kReadFailed = 1;
  static constexpr int kNoVersionInfo = 2;
  static constexpr int kFileMissing = 3;
  static constexpr int kNoMemory = 4;

  FileVersionInfo();
  virtual ~FileVersionInfo();
  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;

  // 0 loaded, 1 reading the found block failed, 2 no version information
  // (also a malformed or unreadable file), 3 no such file, 4 no memory for
  // the block.
  int Load(const std::string& path);
  bool IsLoaded() const;

  // Empty when not loaded or when the entry is absent.
  std::string GetFileDescription() const;
  std::string GetProductVersion() const;

 private:
  std::string QueryString(const char* entry) const;
  void Release();

  std::string path_;
  std::uint64_t block_size_ = 0;
  std::unique_ptr<char[]> block_;
  std::uint16_t language_ = 0;
  std::uint16_t code_page_ = 0;
};

}  // namespace Zephorama::GAMESERVER
