#include "net/CShareMemChannel.h"

#include <chrono>
#include <utility>

#include "platform/agent_thread.h"
#include "platform/clean_exit_names.h"

namespace Zephorama::GAMESERVER {

namespace {

// Named semaphores cannot be waited on together with a quit signal, so the
// reader waits in slices and looks at the quit flag between them.
constexpr std::chrono::milliseconds kQuitCheckInterval{50};

std::int32_t ReadLittleEndian32(const unsigned char* bytes) {
  const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) |
                              static_cast<std::uint32_t>(bytes[1]) << 8 |
                              static_cast<std::uint32_t>(bytes[2]) << 16 |
                              static_cast<std::uint32_t>(bytes[3]) << 24;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::string> CShareMemChannel::ReadUrlBlock(const void* view, std::size_t view_size) {
  if (view == nullptr || view_size < static_cast<std::size_t>(kUrlLengthSize)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(view);
  const std::int32_t length = ReadLittleEndian32(bytes);
  if (length < 1 || length > kMaxUrlLength) return std::nullopt;
  if (static_cast<std::size_t>(length) > view_size - kUrlLengthSize) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes + kUrlLengthSize),
                     static_cast<std::size_t>(length));
}

CShareMemChannel::~CShareMemChannel() {
  Close();
  callback_ = nullptr;
}

void CShareMemChannel::SetCallback(Callback callback) { callback_ = std::move(callback); }

bool CShareMemChannel::Open(const ShareMemChannelCfg& cfg) {
  if (open_) return false;
  if (!CreateEvents(cfg.read_lock_name, cfg.write_lock_name)) return false;
  if (!MapView(cfg.mem_name, cfg.mem_size)) {
    Close();
    return false;
  }
  reader_ = platform::StartAgentThread([this] { ReadThread(); });
  return true;
}

bool CShareMemChannel::CreateEvents(const std::string& read_lock_name,
                                    const std::string& write_lock_name) {
  quit_ = false;
  open_ = true;
  data_event_ = platform::NamedEvent::OpenOrCreate(read_lock_name, false);
  if (!data_event_) {
    open_ = false;
    return false;
  }
  if (data_event_->Created()) platform::RemoveNameAtCleanExit(platform::NamedObjectKind::kEvent, read_lock_name);
  // Created set, so that a writer may write its first block at once.
  ack_event_ = platform::NamedEvent::OpenOrCreate(write_lock_name, true);
  if (!ack_event_) {
    data_event_.reset();
    open_ = false;
    return false;
  }
  if (ack_event_->Created()) platform::RemoveNameAtCleanExit(platform::NamedObjectKind::kEvent, write_lock_name);
  return true;
}

bool CShareMemChannel::MapView(const std::string& mem_name, std::int32_t mem_size) {
  if (mem_size <= 0) return false;
  const auto size = static_cast<std::size_t>(mem_size);
  if (!block_.IsMapped()) {
    std::optional<platform::SharedMemoryMapping> mapped = platform::OpenSharedMemory(mem_name);
    // A block smaller than the view would let a read run past its end.
    if (mapped && mapped->size() < size) return false;
    if (!mapped) {
      mapped = platform::CreateSharedMemory(mem_name, size);
      if (!mapped) return false;
      platform::RemoveNameAtCleanExit(platform::NamedObjectKind::kSharedMemory, mem_name);
    }
    block_ = std::move(*mapped);
  }
  view_ = block_.address();
  return true;
}

void CShareMemChannel::Unmap() {
  view_ = nullptr;
  block_.Reset();
}

void CShareMemChannel::ReadThread() {
  while (true) {
    // A pending block is served before the quit request.
    const platform::EventWaitResult result = data_event_->WaitFor(kQuitCheckInterval);
    if (result == platform::EventWaitResult::kSignalled) {
      if (callback_) callback_(view_);
      ack_event_->Set();
    } else if (result == platform::EventWaitResult::kFailed && !quit_) {
      std::this_thread::sleep_for(kQuitCheckInterval);  // no busy loop on a broken event
    }
    // Checked after each block too, so that a busy writer cannot hold Close up.
    if (quit_) return;
  }
}

bool CShareMemChannel::Close() {
  if (!open_) return true;
  quit_ = true;
  if (reader_.joinable()) reader_.join();
  data_event_.reset();
  ack_event_.reset();
  open_ = false;
  Unmap();
  return true;
}

}  // namespace Zephorama::GAMESERVER
