/*
 * Types into one X window by sending it synthetic key events, whatever holds the focus.
 * PostCharacter turns a character into a keysym, KeyFor finds a keycode and shift state that
 * produce it, remapping a spare keycode if the layout has none, and SendKey delivers press and
 * release. PostBackspace uses the layout's own keycode and goes straight to SendKey. lock_ is held
 * across lookup and sending, so posts from several threads do not mix.
 */
#include "platform/input/x11_window_key_poster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>

#include "platform/x11/x11_error_trap.h"

namespace Zephorama::platform {

namespace {

constexpr std::size_t kMaxSpareCodes = 8;
constexpr unsigned long kUnicodeKeysymBase = 0x01000000;

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

// Without a display there is no window to post to.
class NoWindowKeyPoster : public WindowKeyPoster {
 public:
  PostResult PostCharacter(std::uint64_t, char32_t) override { return PostResult::kFailed; }
  PostResult PostBackspace(std::uint64_t) override { return PostResult::kFailed; }
  std::string BackendName() const override { return "none"; }
};

// Latin-1 characters are their own key symbols; the rest of Unicode has
// symbols of its own.
unsigned long KeysymOf(char32_t character) {
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) return character;
  // For example, U+20AC becomes 0x010020AC, while U+00E9 has already been returned as 0xE9 above.
  return kUnicodeKeysymBase | character;
}

// Collects up to eight keycodes that have no symbol at any level, from the highest code down. An
// empty result is allowed: KeyFor can then serve only characters the layout already has.
std::vector<unsigned> SpareKeyCodes(Display* display) {
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  std::vector<unsigned> spare;
  if (map == nullptr) return spare;
  for (int code = max_code; code >= min_code && spare.size() < kMaxSpareCodes; --code) {
    bool empty = true;
    // The map is flat with per_code symbols per key, so a key's row starts at (code - min_code) *
    // per_code.
    for (int i = 0; i < per_code && empty; ++i) empty = map[(code - min_code) * per_code + i] == NoSymbol;
    if (empty) spare.push_back(static_cast<unsigned>(code));
  }
  XFree(map);
  return spare;
}

}  // namespace

std::unique_ptr<X11WindowKeyPoster> X11WindowKeyPoster::Open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) return nullptr;
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<X11WindowKeyPoster>(new X11WindowKeyPoster(display));
}

X11WindowKeyPoster::X11WindowKeyPoster(void* display) : display_(display), spare_codes_(SpareKeyCodes(AsDisplay(display))) {}

X11WindowKeyPoster::~X11WindowKeyPoster() {
  X11ErrorTrap::Forget(AsDisplay(display_));
  XCloseDisplay(AsDisplay(display_));
}

std::pair<unsigned, unsigned> X11WindowKeyPoster::KeyFor(unsigned long keysym) {
  Display* display = AsDisplay(display_);
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code != 0) {
    // Only the first group's plain and shifted levels are usable, because the state sent carries
    // nothing but Shift. On a US layout "A" sits on the shifted level of its key and yields
    // ShiftMask; a symbol on any other level goes on to a spare code.
    if (XkbKeycodeToKeysym(display, code, 0, 0) == keysym) return {code, 0};
    if (XkbKeycodeToKeysym(display, code, 0, 1) == keysym) return {code, ShiftMask};
  }
  if (spare_codes_.empty()) return {0, 0};
  // The receiver may look up the symbol only when it handles the event, so codes are used in
  // rotation: with eight of them, a mapping survives the next seven remaps.
  const unsigned spare = spare_codes_[next_spare_++ % spare_codes_.size()];
  // The same symbol on both levels makes the result independent of Shift.
  KeySym symbols[] = {keysym, keysym};
  XChangeKeyboardMapping(display, static_cast<int>(spare), 2, symbols, 1);
  XSync(display, False);
  return {spare, 0};
}

PostResult X11WindowKeyPoster::SendKey(std::uint64_t window, unsigned keycode, unsigned state) {
  Display* display = AsDisplay(display_);
  XKeyEvent key{};
  key.display = display;
  key.window = static_cast<Window>(window);
  key.root = DefaultRootWindow(display);
  key.subwindow = None;
  key.time = CurrentTime;
  key.x = key.y = key.x_root = key.y_root = 1;
  key.same_screen = True;
  key.keycode = keycode;
  key.state = state;
  key.type = KeyPress;
  XEvent event{};
  event.xkey = key;
  // With propagation on, the event goes to an ancestor if no client selected key presses on the
  // window itself.
  const Status pressed = XSendEvent(display, key.window, True, KeyPressMask, &event);
  event.xkey.type = KeyRelease;
  const Status released = XSendEvent(display, key.window, True, KeyReleaseMask, &event);
  // An error for a window that is gone arrives asynchronously; the sync brings it in, so that it
  // is reported as kNoWindow for this post.
  XSync(display, False);
  if (X11ErrorTrap::Take(display) != 0) return PostResult::kNoWindow;
  return pressed != 0 && released != 0 ? PostResult::kDone : PostResult::kFailed;
}

PostResult X11WindowKeyPoster::PostCharacter(std::uint64_t window, char32_t character) {
  if (window == 0) return PostResult::kNoWindow;
  // Refused before the keyboard mapping is touched: control characters, DEL, surrogate halves and
  // values beyond U+10FFFF.
  if (character < 0x20 || character == 0x7f || (character >= 0xd800 && character <= 0xdfff) || character > 0x10ffff) {
    return PostResult::kFailed;
  }
  std::lock_guard<std::mutex> guard(lock_);
  const auto [code, state] = KeyFor(KeysymOf(character));
  if (code == 0) return PostResult::kFailed;
  return SendKey(window, code, state);
}

PostResult X11WindowKeyPoster::PostBackspace(std::uint64_t window) {
  if (window == 0) return PostResult::kNoWindow;
  std::lock_guard<std::mutex> guard(lock_);
  // No spare code is mapped for backspace; a layout without the key makes the post fail.
  const KeyCode code = XKeysymToKeycode(AsDisplay(display_), XK_BackSpace);
  if (code == 0) return PostResult::kFailed;
  return SendKey(window, code, 0);
}

std::unique_ptr<WindowKeyPoster> OpenWindowKeyPoster() {
  if (std::getenv("DISPLAY") != nullptr) {
    // A display that cannot be opened ends in the poster whose posts all fail, so callers never
    // get null.
    if (std::unique_ptr<X11WindowKeyPoster> x11 = X11WindowKeyPoster::Open()) return x11;
  }
  return std::make_unique<NoWindowKeyPoster>();
}

}  // namespace Zephorama::platform
