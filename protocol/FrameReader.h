#pragma once
// Checks a received transport frame and parses its body. On the player link
// a frame travels whole as one message of its channel, so the header's
// `length` must equal the number of bytes received; the indexer link is
// looser (see FramePolicy).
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
  kBadLength,    // `length` does not fit the number of bytes received
};

// How strictly a link checks its frames.
struct FramePolicy {
  // Refuse a frame whose `proj_flag` is not the expected flag.
  bool require_flag = true;
  // Length check: `length` must equal the bytes received; when false, a frame
  // carrying the expected flag must only not be shorter than its `length`,
  // and a frame with another flag skips the check.
  bool exact_length = true;
  // Write a log line for each refusal; false leaves the wording to the caller.
  bool log_refusals = true;

  // The player and manager links.
  static FramePolicy Strict() { return FramePolicy{}; }
  // The indexer link: any flag is served, longer frames are served, and the
  // caller logs its own refusal lines.
  static FramePolicy IndexerLink() {
    FramePolicy policy;
    policy.require_flag = false;
    policy.exact_length = false;
    policy.log_refusals = false;
    return policy;
  }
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

  // The same under `policy`. The body is always every byte after the header,
  // whatever `length` says.
  static FrameStatus Read(const std::string& bytes, std::uint32_t expected_flag,
                          const FramePolicy& policy, ReceivedFrame& frame);

  // Parses the frame's body into `message` (an empty body gives a message
  // with no field set). False, and a log line, when the body does not parse;
  // `message` then holds the fields read before the error.
  static bool ParseBody(const ReceivedFrame& frame, google::protobuf::Message& message);
};

}  // namespace Zephorama::GAMESERVER
