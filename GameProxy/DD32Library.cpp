/*
 * Loads the injection library and publishes its functions through the DD_ pointers. Load starts
 * from the unloaded state and ends either with all of them set or, on a negative code, with all of
 * them null and no library held.
 */
#include "GameProxy/DD32Library.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace Zephorama::GAMESERVER {
namespace {

template <class Fn>
bool Resolve(const platform::SharedLibrary& library, const char* name, Fn& entry) {
  // The cast is unchecked, so the pointer type passed in must match the exported function's
  // signature.
  entry = reinterpret_cast<Fn>(library.Symbol(name));
  return entry != nullptr;
}

constexpr std::pair<int, int> kFixedKeyCodes[] = {
    {160, dd32::kLeftShift},   {161, dd32::kRightShift}, {162, dd32::kLeftControl},
    {163, dd32::kRightControl}, {164, dd32::kLeftAlt},    {165, dd32::kRightAlt},
};

}  // namespace

int DD32Library::Load(const std::string& path) {
  Unload();
  backend_.clear();
  std::error_code error;
  // With the error_code overload a failed lookup yields false instead of an exception, and so ends
  // as kNoFile too.
  if (!std::filesystem::exists(path, error)) return kNoFile;
  // The driver keeps its device connections for the life of the process.
  library_ = platform::SharedLibrary::Load(path, platform::SharedLibrary::Residence::kStaysLoaded);
  if (!library_) return kNotLoadable;
  // The chain stops at the first missing export; Unload then clears the pointers already set.
  const bool complete =
      Resolve(*library_, dd32::kButtonExport, DD_btn) && Resolve(*library_, dd32::kWheelExport, DD_whl) &&
      Resolve(*library_, dd32::kKeyExport, DD_key) && Resolve(*library_, dd32::kMoveExport, DD_mov) &&
      Resolve(*library_, dd32::kTextExport, DD_str) && Resolve(*library_, dd32::kToCodeExport, DD_todc) &&
      Resolve(*library_, dd32::kMoveRelativeExport, DD_movR);
  if (!complete) {
    Unload();
    return kMissingEntryPoint;
  }
  const int initialised = DD_btn(dd32::kButtonInitialise);
  // This export is optional. Its text is copied into backend_ before a refusing library is
  // unloaded, so the reason outlives it.
  auto backend = reinterpret_cast<dd32::BackendFn>(library_->Symbol(dd32::kBackendExport));
  const char* name = backend != nullptr ? backend() : nullptr;
  backend_ = name != nullptr ? name : "unknown";
  if (initialised == dd32::kNoInjection) {
    Unload();
    return kNoInjection;
  }
  return kLoaded;
}

void DD32Library::Unload() {
  ClearEntryPoints();
  library_.reset();
}

void DD32Library::ClearEntryPoints() {
  DD_btn = nullptr;
  DD_whl = nullptr;
  DD_key = nullptr;
  DD_mov = nullptr;
  DD_str = nullptr;
  DD_todc = nullptr;
  DD_movR = nullptr;
}

int DD32Library::ToKeyCode(int virtual_key) const {
  // The table is searched first, so these keys translate even with no library loaded; other keys
  // then give 0.
  for (const auto& [key, code] : kFixedKeyCodes) {
    if (key == virtual_key) return code;
  }
  return DD_todc != nullptr ? DD_todc(virtual_key) : 0;
}

}  // namespace Zephorama::GAMESERVER
