#pragma once
// Holder of one run-time loaded library of ours.
#include <optional>
#include <string>

#include "platform/shared_library.h"

namespace Zephorama::GAMESERVER {

class CDLLImport {
 public:
  CDLLImport() = default;
  virtual ~CDLLImport();

  CDLLImport(const CDLLImport&) = delete;
  CDLLImport& operator=(const CDLLImport&) = delete;

  // Frees any held library, then loads the library at this absolute path.
  // True when loaded.
  bool Load(const std::string& file_name);

  // The export's address; null when no library is held or it lacks the export.
  void* GetProc(const std::string& name) const;

  // Frees the held library, if any.
  void FreeDll();

 private:
  std::optional<platform::SharedLibrary> module_;
};

}  // namespace Zephorama::GAMESERVER
