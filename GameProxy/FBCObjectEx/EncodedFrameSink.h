#pragma once
// Where a channel's encoder puts each encoded frame: a buffer owned by the
// command list, and the callback that turns the buffer's first `size` bytes
// into a message for the core. The encoder calls the callback synchronously
// and writes the next frame only after it has returned.
#include <cstdint>
#include <vector>

namespace Zephorama::GAMESERVER {

// Key frame, P frame and any other frame, as the encoder reports them.
constexpr std::int32_t kFrameTypeKey = 1;
constexpr std::int32_t kFrameTypeP = 3;
constexpr std::int32_t kFrameTypeOther = 0;

// One encoded frame as the encoder describes it to the sink.
struct EncodedFrameInfo {
  std::uint32_t size = 0;  // bytes of the buffer that hold the frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t frame_type = kFrameTypeOther;
  std::int32_t channel_id = 0;
  std::uint32_t sps_length = 0;  // leading bytes that are the parameter sets
  std::uint64_t pts_ms = 0;      // steady-clock milliseconds at the frame's start
};

struct EncodedFrameSink {
  using Callback = void (*)(void* user, const EncodedFrameInfo& frame);

  // 1920 x 1080 x 3: large enough for any frame of the channel.
  static constexpr std::uint32_t kCapacity = 6220800;

  void* user = nullptr;
  std::vector<std::uint8_t> buffer;  // kCapacity bytes, reused for every frame
  Callback callback = nullptr;
  std::uint32_t frame_counter = 0;   // numbers the channel's frames (guarded by the owner)
};

}  // namespace Zephorama::GAMESERVER
