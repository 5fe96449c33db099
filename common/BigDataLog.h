#pragma once
// The size-rotated log that outside analytics collect: one record per line,
// written as handed over.
#include <cstddef>
#include <string>

#include "common/BaseLog.h"

namespace Zephorama::GAMESERVER {

class BigDataLog : public BaseLog {
 public:
  static constexpr std::size_t kMaxFileSize = 1048576;
  static constexpr std::size_t kMaxFiles = 10;

  BigDataLog();
  ~BigDataLog() override;

  // Rotating file sink; a synchronous logger rotates the existing file when
  // it opens it, an asynchronous one appends to it. Every record is flushed.
  bool Init(const char* file, const std::string& name, int min_level, bool async) override;

  void Log(int level, const std::string& text) override;
};

}  // namespace Zephorama::GAMESERVER
