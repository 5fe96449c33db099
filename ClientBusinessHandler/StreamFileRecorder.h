#pragma once
// The folder for a context's raw stream dumps and two dump streams (nothing
// opens them yet), plus the conversion of local code-page text to UTF-8.
#include <fstream>
#include <string>

namespace Zephorama::GAMESERVER {

class StreamFileRecorder {
 public:
  // Stores `folder` when it exists or could be made with its missing parents;
  // otherwise writes "create dir code:" and the error code to the debugger
  // output and keeps the folder it had.
  bool SetOutputDir(const std::string& folder);
  const std::string& OutputDir() const { return output_dir_; }

 private:
  std::string output_dir_;
  std::ofstream video_;
  std::ofstream audio_;
};

// Text of the Chinese code page as UTF-8; an empty text when it cannot be
// converted whole.
std::string LocalTextToUtf8(const std::string& text);

}  // namespace Zephorama::GAMESERVER
