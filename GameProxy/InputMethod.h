#pragma once
// The status channel with the host's input-method program over the shared
// block "InputMethod_desktop0": the agent writes the player's terminal type,
// the device keyboard's status and non-ASCII text; the program writes
// whether a text field wants input and of which kind, and a thread reports
// its changes. The block is owner-only and every access is bounded by its
// size; a text that does not fit the text area is cut at a character
// boundary, the text area is wiped before each write and again once the
// text has had its time to be read, and text for a password field is never
// put there.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/LogPace.h"
#include "common/StoppableWorker.h"
#include "platform/shared_memory.h"

namespace Zephorama::GAMESERVER {

class InputMethod {
 public:
  static constexpr const char* kBlockName = "InputMethod_desktop0";
  static constexpr std::size_t kBlockSize = 2064;
  static constexpr std::size_t kTerminalTypeOffset = 0;
  static constexpr std::size_t kDeviceStatusOffset = 1;
  static constexpr std::size_t kStateOffset = 2;
  static constexpr std::size_t kTypeOffset = 3;
  static constexpr std::size_t kChangeCounterOffset = 4;
  static constexpr std::size_t kTextOffset = 9;
  static constexpr std::size_t kTextAreaBytes = 2051;  // with the closing NUL
  static constexpr std::size_t kTextCounterOffset = 2060;
  static constexpr std::uint32_t kMaxTextCounter = 10000;
  static_assert(kTextOffset + kTextAreaBytes == kTextCounterOffset, "text area ends at the text counter");
  static_assert(kTextCounterOffset + 4 == kBlockSize, "the text counter ends the block");
  // The outside program's input-method type of a password field.
  static constexpr std::uint8_t kPasswordType = 1;

  using StatusCallback = void (*)(std::uint8_t state, std::uint8_t type, void* context);

  struct Options {
    std::string block_name = kBlockName;
    std::chrono::milliseconds poll_period{10};
    // How long a text stays in the block for the outside program to read.
    std::chrono::milliseconds text_lifetime{1000};
  };

  InputMethod();
  explicit InputMethod(Options options);
  ~InputMethod();

  bool Initialize();
  void SetStatusCallback(StatusCallback callback, void* context);
  void SetTerminalType(std::uint8_t terminal);
  void SetInputMethodStatus(std::uint8_t terminal, std::uint8_t status);
  // False when the text went to the block (it has a character above 128) or
  // was held back (a password field); true when it is ASCII, not written.
  bool WriteText(const std::string& text);
  void OutputInputMethodStatus(std::uint8_t state, std::uint8_t type);
  // Zeroes the text area.
  void ClearText();

  bool Initialized() const { return initialised_.load(); }

 private:
  void UpdateStatus(const StopToken& token);
  std::uint8_t ReadByte(std::size_t offset) const;
  std::uint32_t ReadNumber(std::size_t offset) const;
  void WriteByte(std::size_t offset, std::uint8_t value);

  Options options_;
  std::atomic<bool> initialised_{false};
  std::uint8_t terminal_type_ = 0;  // guarded by write_lock_
  std::uint8_t device_status_ = 0;  // guarded by write_lock_
  std::atomic<std::uint8_t> last_type_{0};
  std::uint8_t last_state_ = 0;  // the status thread's
  // Mapped under write_lock_ before the status thread starts. The agent's
  // bytes are written under write_lock_; the status thread reads the game's
  // bytes without it.
  platform::SharedMemoryMapping view_;
  std::mutex write_lock_;
  std::chrono::steady_clock::time_point text_written_{};  // guarded by write_lock_
  bool text_present_ = false;                             // guarded by write_lock_
  std::mutex callback_lock_;
  StatusCallback callback_ = nullptr;  // guarded by callback_lock_
  void* callback_context_ = nullptr;   // guarded by callback_lock_
  StoppableWorker status_thread_;
  LogPace held_back_pace_;  // "password field: text held back", which a frame's text entries would repeat
  LogPace cut_pace_;        // "text cut to the text area", likewise
};

}  // namespace Zephorama::GAMESERVER
