#pragma once
// The library's key tables: Windows virtual-key codes to input event codes,
// the fixed modifier codes, and the keys that type one 8-bit character.
#include <optional>

namespace dd32 {

// The input event code of a virtual-key code; nothing for keys we lack.
std::optional<int> EventCodeOfVirtualKey(int virtual_key);

// The input event code a DD_key code stands for (fixed modifier codes
// resolved); nothing for codes outside the keyboard range.
std::optional<int> EventCodeOfKeyCode(int key_code);

struct TypedKey {
  int event_code = 0;
  bool shift = false;
};
// The key (with or without Shift, US layout) that types `c`.
std::optional<TypedKey> KeyOfCharacter(char c);

}  // namespace dd32
