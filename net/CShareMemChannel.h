#pragma once
// A one-way channel through which another local process hands short blocks
// to the agent: a named shared block guarded by two named events. The reader
// thread calls the callback with the mapped block each time the writer sets
// the data event, then sets the ack event so that the writer may write again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace Zephorama::GAMESERVER {

struct ShareMemChannelCfg {
  std::string mem_name;         // the shared block
  std::int32_t mem_size = 0;    // its size when this side creates it, and the view's length
  std::string read_lock_name;   // data event: set by the writer after each block
  std::string write_lock_name;  // ack event: set by the reader after each block
};

class CShareMemChannel {
 public:
  using Callback = std::function<void(void* view)>;

  // The block the agent's URL channel carries: a little-endian signed 32-bit
  // length, then that many URL bytes.
  static constexpr std::int32_t kUrlBlockSize = 1024;
  static constexpr std::int32_t kUrlLengthSize = 4;
  static constexpr std::int32_t kMaxUrlLength = kUrlBlockSize - kUrlLengthSize;

  // The URL held by a block of `view_size` bytes; nothing when its length word
  // lies outside 1..1020 or the URL would reach past the block.
  static std::optional<std::string> ReadUrlBlock(const void* view, std::size_t view_size);

  CShareMemChannel() = default;
  ~CShareMemChannel();
  CShareMemChannel(const CShareMemChannel&) = delete;
  CShareMemChannel& operator=(const CShareMemChannel&) = delete;

  // Called before Open, not while the reader runs.
  void SetCallback(Callback callback);

  // Opens or creates the events and the block, maps it and starts the
  // reader. False (nothing left open) on any failure.
  bool Open(const ShareMemChannelCfg& cfg);

  // Stops the reader and releases the events and the mapping; true.
  bool Close();

 private:
  bool CreateEvents(const std::string& read_lock_name, const std::string& write_lock_name);
  bool MapView(const std::string& mem_name, std::int32_t mem_size);
  void Unmap();
  void ReadThread();

  platform::SharedMemoryMapping block_;
  void* view_ = nullptr;
  std::optional<platform::NamedEvent> data_event_;
  std::optional<platform::NamedEvent> ack_event_;
  bool open_ = false;  // stands for the unnamed quit event's existence
  std::atomic<bool> quit_{false};
  std::thread reader_;
  Callback callback_;
};

}  // namespace Zephorama::GAMESERVER
