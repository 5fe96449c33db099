/*
 * Wraps a dlopen handle that one object owns at a time. Load makes the object, moves pass the
 * handle on and leave the source null, and Release gives it back. Addresses from Symbol are good
 * only while the library stays loaded.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace Zephorama::platform {

std::optional<SharedLibrary> SharedLibrary::Load(const std::string& absolute_path, Residence residence,
                                                 std::string* failure) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    if (failure != nullptr) *failure = "not an absolute path: " + absolute_path;
    return std::nullopt;
  }
  const int stays = residence == Residence::kStaysLoaded ? RTLD_NODELETE : 0;
  void* handle = ::dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL | stays);
  if (handle == nullptr) {
    // Kept in a variable, since dlerror clears its message when called.
    const char* reason = ::dlerror();
    if (failure != nullptr) *failure = reason != nullptr ? reason : "unknown loader error";
    return std::nullopt;
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { Release(); }

void SharedLibrary::Release() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibrary::Symbol(const std::string& name) const {
  // dlsym would take a null handle as RTLD_DEFAULT and search the whole process.
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

}  // namespace Zephorama::platform
