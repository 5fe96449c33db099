// Points ZEB_SYSTEM_ROOT at a fresh temporary folder for the life of the
// object, then restores the previous root and removes the folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace zeb_test {

class TempSystemRoot {
 public:
  explicit TempSystemRoot(const std::string& prefix = "zeb-root") : folder_(prefix) {
    if (const char* old = std::getenv("ZEB_SYSTEM_ROOT")) saved_ = old;
    ::setenv("ZEB_SYSTEM_ROOT", folder_.path().c_str(), 1);
  }

  ~TempSystemRoot() {
    if (saved_) {
      ::setenv("ZEB_SYSTEM_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZEB_SYSTEM_ROOT");
    }
  }

  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  std::optional<std::string> saved_;
  TempFolder folder_;
};

}  // namespace zeb_test
