// Points ZEB_SYSTEM_ROOT at a fresh temporary folder for the life of the
// object, then restores the previous root and removes the folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zeb_test {

class TempSystemRoot {
 public:
  explicit TempSystemRoot(const std::string& prefix = "zeb-root") {
    if (const char* old = std::getenv("ZEB_SYSTEM_ROOT")) saved_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::setenv("ZEB_SYSTEM_ROOT", path_.c_str(), 1);
  }

  ~TempSystemRoot() {
    if (saved_) {
      ::setenv("ZEB_SYSTEM_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZEB_SYSTEM_ROOT");
    }
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }

  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<std::string> saved_;
  std::filesystem::path path_;
};

}  // namespace zeb_test
