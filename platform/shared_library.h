#pragma once
// Run-time loading of our own shared libraries (dlopen). Only absolute paths
// are loaded, so no library search path can slip another file in.
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

class SharedLibrary {
 public:
  // kStaysLoaded: the library's code and state remain until the process ends,
  // even once no handle is left (for libraries that keep process-wide state).
  enum class Residence { kUnloadable, kStaysLoaded };

  // Loads the library with all symbols bound at once. Nothing when the path
  // is not absolute or the library cannot be loaded; then `failure`, when
  // given, receives why (the loader's own text).
  static std::optional<SharedLibrary> Load(const std::string& absolute_path,
                                           Residence residence = Residence::kUnloadable,
                                           std::string* failure = nullptr);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of an exported symbol, or null when it is missing.
  void* Symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void Release();

  void* handle_ = nullptr;
};

}  // namespace Zephorama::platform
