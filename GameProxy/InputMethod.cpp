/*
 * Exchanges input-method state and text with another program through a mapped block of fixed
 * offsets. Initialize maps the block and starts a polling thread; the setters and WriteText fill
 * the agent's bytes under write_lock_, while the thread watches the change counter, reports
 * through the callback and wipes a text whose time is over. The type that thread last saw decides
 * in WriteText whether non-ASCII text may be written.
 */
#include "GameProxy/InputMethod.h"

#include <algorithm>
#include <cstring>

#include "common/LogLevel.h"
#include "GameProxy/Utf8Text.h"
#include "common/PeerTextLog.h"
#include "common/LogMessage.h"
#include "platform/byte_order.h"
#include "platform/clean_exit_names.h"
#include "platform/shared_block.h"

namespace Zephorama::GAMESERVER {

namespace {

const char* BlockErrorText(platform::SharedBlockError error) {
  switch (error) {
    case platform::SharedBlockError::kOpenFailed: return "open failed";
    case platform::SharedBlockError::kNotOwnerOnly: return "not owner-only";
    case platform::SharedBlockError::kTooSmall: return "too small";
    case platform::SharedBlockError::kMapFailed: return "map failed";
  }
  return "unknown";
}

}  // namespace

InputMethod::InputMethod() : InputMethod(Options{}) {}

InputMethod::InputMethod(Options options) : options_(std::move(options)) {}

InputMethod::~InputMethod() {
  // The thread goes first because it reads the mapping; the wipe then keeps text from staying in a
  // block that can outlive this object.
  status_thread_.Stop();
  ClearText();
}

bool InputMethod::Initialize() {
  // A repeated call after success changes nothing, so the mapping is not replaced under the
  // running thread.
  if (initialised_) return true;
  platform::SharedBlockResult opened = platform::OpenOwnerOnlySharedBlock(options_.block_name, kBlockSize);
  if (!opened.block) {
    ZEB_LOG(loglevel::kError) << "[InputMethod::Initialize] CreateAndMapFileMap CFailed, ErrorCode"
                              << opened.system_error << " (" << BlockErrorText(opened.error) << ")";
    return false;
  }
  // Only a block created here has its name registered for removal; one that already existed is
  // left to its creator.
  if (opened.block->created) {
    platform::RemoveNameAtCleanExit(platform::NamedObjectKind::kSharedMemory, options_.block_name);
  }
  {
    std::lock_guard<std::mutex> guard(write_lock_);
    view_ = std::move(opened.block->mapping);
    // A new block is zero already (ftruncate); an existing one is left as it is.
  }
  if (status_thread_.Start([this](const StopToken& token) { UpdateStatus(token); }) ==
      StoppableWorker::StartResult::kFailed) {
    ZEB_LOG(loglevel::kError) << "[InputMethod::Initialize] CreateThread InputMethodThread Failed.";
  }
  // Set after the mapping is in place, since the setters return early until this is true.
  initialised_ = true;
  return true;
}

// Callback and context change together, so a report cannot mix an old one with a new one. The
// callback must not call this method: it runs with callback_lock_ held, and that mutex is not
// recursive.
void InputMethod::SetStatusCallback(StatusCallback callback, void* context) {
  std::lock_guard<std::mutex> guard(callback_lock_);
  callback_ = callback;
  callback_context_ = context;
}

// The volatile access makes each call a real load, as the other program changes these bytes. The
// caller keeps the offset below kBlockSize.
std::uint8_t InputMethod::ReadByte(std::size_t offset) const {
  return static_cast<const volatile unsigned char*>(view_.bytes())[offset];
}

// Little-endian whatever the host's order: bytes 01 02 00 00 give 513.
std::uint32_t InputMethod::ReadNumber(std::size_t offset) const {
  unsigned char bytes[4];
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = ReadByte(offset + i);
  return platform::LoadLe32(bytes);
}

void InputMethod::WriteByte(std::size_t offset, std::uint8_t value) {
  static_cast<volatile unsigned char*>(view_.bytes())[offset] = value;
}

void InputMethod::SetTerminalType(std::uint8_t terminal) {
  // Before Initialize the value is dropped, not kept for later.
  if (!initialised_) return;
  std::lock_guard<std::mutex> guard(write_lock_);
  terminal_type_ = terminal;
  if (view_.IsMapped()) WriteByte(kTerminalTypeOffset, terminal);
}

void InputMethod::SetInputMethodStatus(std::uint8_t terminal, std::uint8_t status) {
  ZEB_LOG(loglevel::kInfo) << "[InputMethod::SetInputMethodStatus] terminalType:" << static_cast<int>(terminal)
                           << "  devStatus:" << static_cast<int>(status);
  if (!initialised_) return;
  std::lock_guard<std::mutex> guard(write_lock_);
  terminal_type_ = terminal;
  // Kept beside the byte in the block because UpdateStatus compares the program's state with it.
  device_status_ = status;
  if (!view_.IsMapped()) return;
  WriteByte(kTerminalTypeOffset, terminal);
  WriteByte(kDeviceStatusOffset, status);
}

bool InputMethod::WriteText(const std::string& text) {
  // Tested before the password type, so ASCII text gives true even while a password field is
  // active.
  if (!HasCharacterAbove128(text)) return true;
  if (last_type_.load() == kPasswordType) {
    if (const auto count = held_back_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[InputMethod::WriteText] password field: text held back, " << TextKind(text)
                                  << LogPace::HeldBackText(*count);
    }
    return false;
  }
  std::lock_guard<std::mutex> guard(write_lock_);
  if (!view_.IsMapped()) return false;
  // One byte stays free for the closing NUL, leaving 2050. A three-byte character starting at
  // offset 2048 would end past that and is dropped whole.
  const std::string_view fitting = CutUtf8(text, kTextAreaBytes - 1);
  if (fitting.size() < text.size()) {
    if (const auto count = cut_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[InputMethod::WriteText] text cut to the text area: " << TextKind(text)
                                  << LogPace::HeldBackText(*count);
    }
  }
  unsigned char* area = view_.bytes() + kTextOffset;
  // Clearing the whole area removes the tail of a longer earlier text and supplies the closing
  // NUL, which the copy below does not bring.
  std::memset(area, 0, kTextAreaBytes);
  std::memcpy(area, fitting.data(), fitting.size());
  // Advanced once the text is in place. From a zeroed block it runs from 1 to 10000 and then
  // starts again: 9999 gives 10000, 10000 gives 1.
  std::uint32_t counter = ReadNumber(kTextCounterOffset) + 1;
  if (counter > kMaxTextCounter) counter = 1;
  platform::StoreLe32(view_.bytes() + kTextCounterOffset, counter);
  // Each write restarts the lifetime that UpdateStatus checks.
  text_written_ = std::chrono::steady_clock::now();
  text_present_ = true;
  return false;
}

// The text counter is left alone, so a wipe does not count as a new text.
void InputMethod::ClearText() {
  std::lock_guard<std::mutex> guard(write_lock_);
  if (view_.IsMapped()) std::memset(view_.bytes() + kTextOffset, 0, kTextAreaBytes);
  text_present_ = false;
}

void InputMethod::OutputInputMethodStatus(std::uint8_t state, std::uint8_t type) {
  ZEB_LOG(loglevel::kInfo) << "[InputMethod::OutputInputMethodStatus] terminstatealType:"
                           << static_cast<int>(last_state_) << "type:" << static_cast<int>(last_type_.load());
  // Called under the lock, so that a callback that is taken away is not
  // running any more once SetStatusCallback has returned.
  std::lock_guard<std::mutex> guard(callback_lock_);
  if (callback_ != nullptr) callback_(state, type, callback_context_);
}

void InputMethod::UpdateStatus(const StopToken& token) {
  // Starting from 0, a block found with a non-zero counter is examined on the first pass, an
  // untouched new one is not.
  std::uint32_t last_counter = 0;
  do {
    if (view_.IsMapped()) {
      // A new state or type is noticed only with a new counter value; several changes within one
      // poll period show up as the latest.
      const std::uint32_t counter = ReadNumber(kChangeCounterOffset);
      if (counter != last_counter) {
        const std::uint8_t state = ReadByte(kStateOffset);
        const std::uint8_t type = ReadByte(kTypeOffset);
        ZEB_LOG(loglevel::kInfo) << "[InputMethod::UpdateStatus] new state:" << static_cast<int>(state)
                                 << "type:" << static_cast<int>(type) << "old state: " << static_cast<int>(last_state_)
                                 << "type: " << static_cast<int>(last_type_.load());
        std::uint8_t device_status = 0;
        {
          // Copied so that write_lock_ is free again before the callback runs; a callback that
          // sets the status or writes text would otherwise deadlock.
          std::lock_guard<std::mutex> guard(write_lock_);
          device_status = device_status_;
        }
        // A repeated state and type are still reported when the state differs from the device
        // status: state 1 again with device status 0 calls the callback once more.
        if (last_state_ != state || last_type_.load() != type || last_state_ != device_status) {
          OutputInputMethodStatus(state, type);
        }
        last_state_ = state;
        last_type_ = type;
        last_counter = counter;
      }
      std::lock_guard<std::mutex> guard(write_lock_);
      // Checked on every pass, whether or not the counter moved. With the defaults, the first pass
      // at least 1000 ms after the last write wipes the text, and the flag keeps later passes from
      // wiping again.
      if (text_present_ && std::chrono::steady_clock::now() - text_written_ >= options_.text_lifetime) {
        std::memset(view_.bytes() + kTextOffset, 0, kTextAreaBytes);
        text_present_ = false;
      }
    }
  } while (!token.WaitFor(options_.poll_period));
}

}  // namespace Zephorama::GAMESERVER
