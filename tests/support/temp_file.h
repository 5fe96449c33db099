#pragma once
// A file with the given content in a temporary folder of its own, removed
// when the object ends.
#include <string>

#include "support/temp_folder.h"

namespace zeb_test {

class TempFile {
 public:
  explicit TempFile(const std::string& content);
  // Replaces the content.
  void Write(const std::string& content) const;
  std::string Path() const { return path_; }

 private:
  TempFolder folder_{"zeb-file"};
  std::string path_;
};

}  // namespace zeb_test
