#pragma once
// Players' text and input-language choices on their way into the game: the
// text of an IME message entered by paste (clipboard and Ctrl+V, the
// clipboard's earlier content put back afterwards), by characters posted to
// the game's own window, or through the input-method block and the
// injection library's text call; the devices' keyboard status written for
// the input-method program, whose changes are reported back; and the list
// and choice of keyboard layouts. A player's text is never written to a log.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GameProxy/InputMethod.h"
#include "common/LogPace.h"
#include "platform/input/clipboard.h"
#include "platform/input/keyboard_layouts.h"
#include "platform/input/window_key_poster.h"
#include "platform/media/window_system.h"

namespace NUX::PROTOCOLS {
class IMEStatus;
class IMEStatusNotify;
}  // namespace NUX::PROTOCOLS
namespace Q9::PROTOCOLS {
class DeviceInputIME;
class IMESelect;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

// How Game.xml has a game take its text.
enum class TextInputMode : std::int32_t { kPaste = 0, kPostedCharacters = 1, kInputMethodBlock = 2 };

struct KeyboardLayoutEntry {
  std::string name;  // language tag, as "en-US"
  bool current = false;
};

class CGameTextInput {
 public:
  static constexpr int kVirtualKeyControl = 17;
  static constexpr int kVirtualKeyV = 86;
  static constexpr int kKeyDown = 1;
  static constexpr int kKeyUp = 2;
  // The injection library's text call takes less than this.
  static constexpr std::size_t kTypedTextLimit = 1024;

  // What the proxy offers the text input.
  struct Host {
    std::function<void(int virtual_key, int state)> key;          // through the keyboard injection
    std::function<void(const std::string& text)> type_text;       // the injection library's text call
    std::function<int()> game_pid;                                 // 0: no game
    std::function<void(const NUX::PROTOCOLS::IMEStatus&)> report_status;
    std::function<void(const std::string& frame)> send_framed;     // to the players
    std::function<std::int32_t()> client_type;
  };

  struct Options {
    InputMethod::Options input_method;
    // Backends; empty: the machine's (X11 on a display, else in memory).
    std::function<std::unique_ptr<platform::Clipboard>()> clipboard;
    std::function<std::unique_ptr<platform::KeyboardLayouts>()> layouts;
    std::function<std::unique_ptr<platform::WindowKeyPoster>()> key_poster;
    std::function<platform::WindowSystemOpening()> windows;
    std::chrono::milliseconds key_pace{6};
    // How long a paste waits for the game to take the text before the
    // clipboard's earlier content is put back.
    std::chrono::milliseconds paste_wait{500};
  };

  CGameTextInput(Options options, Host host);
  ~CGameTextInput();

  // Maps the input-method block and starts its status thread.
  bool Initialize();

  void InputIMEStatusNotify(const NUX::PROTOCOLS::IMEStatusNotify& message);
  void InputIMEText(const Q9::PROTOCOLS::DeviceInputIME& message, std::int32_t mode, bool log_input);
  void IMERequireList(const std::string& tag);
  void IMESelect(const Q9::PROTOCOLS::IMESelect& request);
  void SetDefaultInputLanguage(const std::string& tag);
  // The terminal type of the client-type callback, written to the block.
  void RefreshTerminalType();

  void IMEStringWithPaste(const std::string& text);
  void PostChars(const std::string& text);
  void RefreshImeList(const std::string& tag);
  std::vector<KeyboardLayoutEntry> GetKeyboardLayoutEntries();
  std::vector<KeyboardLayoutEntry> LayoutList() const { return layout_list_; }

  InputMethod& Method() { return input_method_; }

 private:
  static void OnInputMethodStatus(std::uint8_t state, std::uint8_t type, void* context);
  void PressCtrlV();
  void ReleaseCtrlV();

  Options options_;
  Host host_;
  InputMethod input_method_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::KeyboardLayouts> layouts_;
  std::unique_ptr<platform::WindowKeyPoster> key_poster_;
  std::unique_ptr<platform::WindowSystem> windows_;  // none without a display: no character is posted
  std::vector<KeyboardLayoutEntry> layout_list_;
  // The paste's refusals, which a frame's text entries would repeat: at
  // most one line a second each (empty, not UTF-8, clipboard, not taken).
  std::array<LogPace, 4> paste_paces_;
};

}  // namespace Zephorama::GAMESERVER
