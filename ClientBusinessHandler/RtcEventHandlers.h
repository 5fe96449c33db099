#pragma once
// The 14 handlers through which the session handler hears the RTC engine's
// events; bound before every engine set-up. An unset handler does nothing.
#include <cstdint>
#include <functional>
#include <string>

namespace Zephorama::GAMESERVER {

// A media frame received from the peer, as an owned copy.
struct ReceivedMediaFrame {
  std::int32_t codec = 1;  // 1 H.264, 2 H.265
  bool key_frame = false;
  std::string bytes;
  std::uint32_t timestamp_low = 0;
  std::uint32_t timestamp_high = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct RtcEventHandlers {
  std::function<void()> connected;                                    // 0
  std::function<void()> disconnected;                                 // 1
  std::function<void()> data_channel;                                 // 2
  std::function<void(std::int32_t kbps)> set_bitrate;                 // 3
  std::function<void(std::int32_t codec)> select_encoder;             // 4
  std::function<void()> require_idr;                                  // 5
  std::function<void()> data_channel_open;                            // 6
  std::function<void()> data_channel_close;                           // 7
  std::function<void(const std::uint8_t* data, std::uint32_t size, bool binary)> data_channel_message;  // 8
  std::function<void(const std::string& json)> state_text;            // 9
  std::function<void(std::int32_t code, const std::string& text)> error;  // 10
  std::function<void(std::int32_t codec)> decoder_type;               // 11
  std::function<void(const ReceivedMediaFrame& frame)> media_frame;   // 12
  std::function<void(const std::string& record)> other_event;         // 13
};

}  // namespace Zephorama::GAMESERVER
