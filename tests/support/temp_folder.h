#pragma once
// A fresh, empty folder of its own in the system's temporary folder,
// removed with everything in it when the object ends.
#include <filesystem>
#include <string>

namespace zeb_test {

class TempFolder {
 public:
  // The folder is "<prefix>-XXXXXX" with a unique suffix.
  explicit TempFolder(const std::string& prefix = "zeb-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace zeb_test
