#pragma once
// The holder of the keyboard and mouse injection library: loads it by
// absolute path, resolves its seven entry points, makes its initialising
// call and unloads it. A library that loads but can inject nowhere (its
// initialising call says so) is refused like one that does not load.
#include <optional>
#include <string>

#include "libs/input_driver/DD32Driver.h"
#include "platform/shared_library.h"

namespace Zephorama::GAMESERVER {

class DD32Library {
 public:
  static constexpr int kLoaded = 1;
  static constexpr int kNoFile = -11;
  static constexpr int kNotLoadable = -12;
  static constexpr int kMissingEntryPoint = -13;
  static constexpr int kNoInjection = -14;

  // kLoaded after one initialising DD_btn call, or a negative code.
  int Load(const std::string& path);
  // What the library injects through ("xtest", "uinput"), or why it cannot
  // inject; as the library told it at the last Load.
  const std::string& Backend() const { return backend_; }
  void Unload();
  bool Loaded() const { return library_.has_value(); }

  // The library's key code of a virtual-key code; the left and right
  // modifier keys have fixed codes.
  int ToKeyCode(int virtual_key) const;

  dd32::ButtonFn DD_btn = nullptr;
  dd32::WheelFn DD_whl = nullptr;
  dd32::KeyFn DD_key = nullptr;
  dd32::MoveFn DD_mov = nullptr;
  dd32::TextFn DD_str = nullptr;
  dd32::ToCodeFn DD_todc = nullptr;
  dd32::MoveRelativeFn DD_movR = nullptr;

 private:
  void ClearEntryPoints();

  std::optional<platform::SharedLibrary> library_;
  std::string backend_;
};

}  // namespace Zephorama::GAMESERVER
