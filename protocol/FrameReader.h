#pragma once
// Checks a received transport frame and parses its body. A frame travels
// whole as one message of its channel, so the header's `length` must equal
// the number of bytes received.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/transLayerHeader.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace Zephorama::GAMESERVER {

enum class FrameStatus {
  kOk,
  kTooShort,     // fewer bytes than the header
  kBadProjFlag,  // `proj_flag` is not the expected flag
  kBadLength,    // `length` differs from the number of bytes received
};

// A checked frame: its header and a view of its body inside the received
// bytes, which must outlive it.
struct ReceivedFrame {
  transLayerHeader header;
  const std::uint8_t* body = nullptr;
  std::size_t body_size = 0;
};

class FrameReader {
 public:
  // Checks size, then flag, then length, and on success fills `frame`. Every
  // failure is logged; `frame` is then left as it was.
  static FrameStatus Read(const void* data, std::size_t size, std::uint32_t expected_flag,
                          ReceivedFrame& frame);
  static FrameStatus Read(const std::string& bytes, std::uint32_t expected_flag, ReceivedFrame& frame);

  // Parses the frame's body into `message` (an empty body gives a message
  // with no field set). False, and a log line, when the body does not parse;
  // `message` then holds the fields read before the error.
  static bool ParseBody(const ReceivedFrame& frame, google::protobuf::Message& message);
};

}  // namespace Zephorama::GAMESERVER
