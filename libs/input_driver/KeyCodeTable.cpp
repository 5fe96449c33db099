/*
 * Translates keys and characters into Linux input event codes without keeping any state. Two
 * lookups take integer codes: one searches the virtual-key table, the other resolves the fixed
 * modifier codes and range-checks the rest. KeyOfCharacter works from characters instead: it
 * decides whether Shift is needed, reduces the character to its unshifted key, and for letters and
 * digits goes on through the virtual-key table. An input without a key gives nullopt. The
 * compile-time checks tie the numbers in DD32Driver.h to the kernel's names.
 */
#include "libs/input_driver/KeyCodeTable.h"

#include <linux/input-event-codes.h>

#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "libs/input_driver/DD32Driver.h"

namespace dd32 {
namespace {

// Several virtual keys may share one event code, as 0x10 and 0xA0 both give KEY_LEFTSHIFT, so the
// table cannot be read backwards to a single virtual key.
struct VirtualKeyRow {
  int virtual_key;
  int event_code;
};

// Windows virtual-key code -> input event code.
constexpr VirtualKeyRow kVirtualKeys[] = {
    {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},        {0x0C, KEY_KP5},       {0x0D, KEY_ENTER},
    {0x10, KEY_LEFTSHIFT}, {0x11, KEY_LEFTCTRL},   {0x12, KEY_LEFTALT},   {0x13, KEY_PAUSE},
    {0x14, KEY_CAPSLOCK},  {0x1B, KEY_ESC},        {0x20, KEY_SPACE},     {0x21, KEY_PAGEUP},
    {0x22, KEY_PAGEDOWN},  {0x23, KEY_END},        {0x24, KEY_HOME},      {0x25, KEY_LEFT},
    {0x26, KEY_UP},        {0x27, KEY_RIGHT},      {0x28, KEY_DOWN},      {0x2C, KEY_SYSRQ},
    {0x2D, KEY_INSERT},    {0x2E, KEY_DELETE},     {0x30, KEY_0},         {0x31, KEY_1},
    {0x32, KEY_2},         {0x33, KEY_3},          {0x34, KEY_4},         {0x35, KEY_5},
    {0x36, KEY_6},         {0x37, KEY_7},          {0x38, KEY_8},         {0x39, KEY_9},
    {0x41, KEY_A},         {0x42, KEY_B},          {0x43, KEY_C},         {0x44, KEY_D},
    {0x45, KEY_E},         {0x46, KEY_F},          {0x47, KEY_G},         {0x48, KEY_H},
    {0x49, KEY_I},         {0x4A, KEY_J},          {0x4B, KEY_K},         {0x4C, KEY_L},
    {0x4D, KEY_M},         {0x4E, KEY_N},          {0x4F, KEY_O},         {0x50, KEY_P},
    {0x51, KEY_Q},         {0x52, KEY_R},          {0x53, KEY_S},         {0x54, KEY_T},
    {0x55, KEY_U},         {0x56, KEY_V},          {0x57, KEY_W},         {0x58, KEY_X},
    {0x59, KEY_Y},         {0x5A, KEY_Z},          {0x5B, KEY_LEFTMETA},  {0x5C, KEY_RIGHTMETA},
    {0x5D, KEY_COMPOSE},   {0x60, KEY_KP0},        {0x61, KEY_KP1},       {0x62, KEY_KP2},
    {0x63, KEY_KP3},       {0x64, KEY_KP4},        {0x65, KEY_KP5},       {0x66, KEY_KP6},
    {0x67, KEY_KP7},       {0x68, KEY_KP8},        {0x69, KEY_KP9},       {0x6A, KEY_KPASTERISK},
    {0x6B, KEY_KPPLUS},    {0x6D, KEY_KPMINUS},    {0x6E, KEY_KPDOT},     {0x6F, KEY_KPSLASH},
    {0x70, KEY_F1},        {0x71, KEY_F2},         {0x72, KEY_F3},        {0x73, KEY_F4},
    {0x74, KEY_F5},        {0x75, KEY_F6},         {0x76, KEY_F7},        {0x77, KEY_F8},
    {0x78, KEY_F9},        {0x79, KEY_F10},        {0x7A, KEY_F11},       {0x7B, KEY_F12},
    {0x90, KEY_NUMLOCK},   {0x91, KEY_SCROLLLOCK}, {0xA0, KEY_LEFTSHIFT}, {0xA1, KEY_RIGHTSHIFT},
    {0xA2, KEY_LEFTCTRL},  {0xA3, KEY_RIGHTCTRL},  {0xA4, KEY_LEFTALT},   {0xA5, KEY_RIGHTALT},
    {0xBA, KEY_SEMICOLON}, {0xBB, KEY_EQUAL},      {0xBC, KEY_COMMA},     {0xBD, KEY_MINUS},
    {0xBE, KEY_DOT},       {0xBF, KEY_SLASH},      {0xC0, KEY_GRAVE},     {0xDB, KEY_LEFTBRACE},
    {0xDC, KEY_BACKSLASH}, {0xDD, KEY_RIGHTBRACE}, {0xDE, KEY_APOSTROPHE},
};

// The shared header spells the event codes as numbers.
static_assert(EventCodeOfLibraryCode(kLeftShift) == KEY_LEFTSHIFT && EventCodeOfLibraryCode(kRightShift) == KEY_RIGHTSHIFT &&
              EventCodeOfLibraryCode(kLeftControl) == KEY_LEFTCTRL &&
              EventCodeOfLibraryCode(kRightControl) == KEY_RIGHTCTRL && EventCodeOfLibraryCode(kLeftAlt) == KEY_LEFTALT &&
              EventCodeOfLibraryCode(kRightAlt) == KEY_RIGHTALT);
// Compared position by position and by size: reordering or extending kNonRepeatingKeys stops the
// build until this list is changed to match.
static_assert(kNonRepeatingKeys[0] == KEY_LEFTSHIFT && kNonRepeatingKeys[1] == KEY_RIGHTSHIFT &&
              kNonRepeatingKeys[2] == KEY_LEFTCTRL && kNonRepeatingKeys[3] == KEY_RIGHTCTRL &&
              kNonRepeatingKeys[4] == KEY_LEFTALT && kNonRepeatingKeys[5] == KEY_RIGHTALT &&
              kNonRepeatingKeys[6] == KEY_LEFTMETA && kNonRepeatingKeys[7] == KEY_RIGHTMETA &&
              kNonRepeatingKeys[8] == KEY_CAPSLOCK && kNonRepeatingKeys[9] == KEY_NUMLOCK &&
              kNonRepeatingKeys[10] == KEY_SCROLLLOCK && std::size(kNonRepeatingKeys) == 11);

// Characters typed with Shift on a US layout, and the unshifted key of each.
constexpr const char* kShifted = "~!@#$%^&*()_+{}|:\"<>?";
// Parallel to kShifted, index by index: '@' is at 2 there and '2' is at 2 here. Both hold 21
// characters, and an insertion in one needs its partner at the same place in the other.
constexpr const char* kUnshifted = "`1234567890-=[]\\;',./";

// Shift is left to the caller: 'a' and 'A' both give KEY_A. The casts to unsigned char matter
// because the <cctype> functions are undefined for negative values other than EOF.
std::optional<int> EventCodeOfPlainCharacter(char c) {
  if (std::isalpha(static_cast<unsigned char>(c))) {
    return EventCodeOfVirtualKey(std::toupper(static_cast<unsigned char>(c)));
  }
  // Virtual-key codes of the digits equal their ASCII codes, so '7' (0x37) is looked up as it is;
  // letters match in upper case only, hence toupper above.
  if (c >= '0' && c <= '9') return EventCodeOfVirtualKey(c);
  switch (c) {
    case ' ': return KEY_SPACE;
    case '\n': return KEY_ENTER;
    case '\t': return KEY_TAB;
    case '`': return KEY_GRAVE;
    case '-': return KEY_MINUS;
    case '=': return KEY_EQUAL;
    case '[': return KEY_LEFTBRACE;
    case ']': return KEY_RIGHTBRACE;
    case '\\': return KEY_BACKSLASH;
    case ';': return KEY_SEMICOLON;
    case '\'': return KEY_APOSTROPHE;
    case ',': return KEY_COMMA;
    case '.': return KEY_DOT;
    case '/': return KEY_SLASH;
    default: return std::nullopt;
  }
}

}  // namespace

// Scans the table from the top and takes the first match. DD_todc turns the nullopt of an unknown
// key into 0, which EventCodeOfKeyCode in turn refuses.
std::optional<int> EventCodeOfVirtualKey(int virtual_key) {
  for (const VirtualKeyRow& row : kVirtualKeys) {
    if (row.virtual_key == virtual_key) return row.event_code;
  }
  return std::nullopt;
}

// The fixed codes must be tried first: they run from 500 to 607, beyond the range check below,
// which would refuse them. So 600 gives 29, while 30 comes back as 30.
std::optional<int> EventCodeOfKeyCode(int key_code) {
  for (const FixedKeyCode& fixed : kFixedKeyCodes) {
    if (fixed.code == key_code) return fixed.event_code;
  }
  // Both ends are excluded, leaving 1 to 255; from BTN_MISC (256) on, the codes are buttons rather
  // than keys.
  if (key_code > KEY_RESERVED && key_code < BTN_MISC) return key_code;
  return std::nullopt;
}

// For example 'A' gives KEY_A with Shift, '?' gives KEY_SLASH with Shift and '/' gives KEY_SLASH
// without.
std::optional<TypedKey> KeyOfCharacter(char c) {
  if (std::isupper(static_cast<unsigned char>(c))) {
    if (auto code = EventCodeOfPlainCharacter(c)) return TypedKey{*code, true};
    return std::nullopt;
  }
  // strchr also finds the terminating zero, so without the test of c a '\0' would count as a
  // shifted character.
  if (const char* shifted = std::strchr(kShifted, c); shifted != nullptr && c != '\0') {
    if (auto code = EventCodeOfPlainCharacter(kUnshifted[shifted - kShifted])) return TypedKey{*code, true};
    return std::nullopt;
  }
  if (auto code = EventCodeOfPlainCharacter(c)) return TypedKey{*code, false};
  return std::nullopt;
}

}  // namespace dd32
