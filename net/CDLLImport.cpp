/*
 * Holds at most one loaded library; pointers from GetProc must not be used once FreeDll, another
 * Load or the destructor has run.
 */
#include "net/CDLLImport.h"

namespace Zephorama::GAMESERVER {

CDLLImport::~CDLLImport() { FreeDll(); }

bool CDLLImport::Load(const std::string& file_name) {
  FreeDll();
  module_ = platform::SharedLibrary::Load(file_name);
  return module_.has_value();
}

void* CDLLImport::GetProc(const std::string& name) const {
  return module_ ? module_->Symbol(name) : nullptr;
}

void CDLLImport::FreeDll() { module_.reset(); }

}  // namespace Zephorama::GAMESERVER
