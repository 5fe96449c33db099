/*
 * Turns received bytes into a checked header and a view of the body, and parses that body into a
 * protobuf message. The Read overloads all end in ReadWithPolicy, which decodes the header, has
 * CheckHeader judge flag and length, and writes the caller's frame only after every check has
 * passed. The body is not copied, so the received bytes must stay alive and unchanged until
 * ParseBody is done.
 */
#include "protocol/FrameReader.h"

#include <google/protobuf/message.h>

#include <climits>

#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

// "(2, 0, 4)": the frame's ids as the logs write them.
std::string IdText(const transLayerHeader& header) {
  return "(" + std::to_string(header.linkSide) + ", " + std::to_string(header.major) + ", " +
         std::to_string(header.minor) + ")";
}

}  // namespace

namespace {

FrameStatus CheckHeader(const transLayerHeader& header, std::size_t size, std::uint32_t expected_flag,
                        const FramePolicy& policy) {
  const bool ours = header.proj_flag == expected_flag;
  if (!ours && policy.require_flag) {
    if (policy.log_refusals) {
      ZEB_LOG(4) << "[FrameReader::Read] wrong project flag " << header.proj_flag << " (expected "
                 << expected_flag << ") in frame " << IdText(header);
    }
    return FrameStatus::kBadProjFlag;
  }
  // Without exact_length, the expected flag allows bytes beyond `length`, and another flag drops
  // the check. With 20 bytes received, a length of 16 then passes under either flag, while 24 is
  // refused under the expected flag and passes under another.
  const bool length_fits = policy.exact_length ? header.length == size : (!ours || header.length <= size);
  if (!length_fits) {
    if (policy.log_refusals) {
      ZEB_LOG(4) << "[FrameReader::Read] length field " << header.length << " disagrees with the " << size
                 << " bytes received in frame " << IdText(header);
    }
    return FrameStatus::kBadLength;
  }
  return FrameStatus::kOk;
}

FrameStatus ReadWithPolicy(const void* data, std::size_t size, std::uint32_t expected_flag,
                           const FramePolicy& policy, ReceivedFrame& frame) {
  transLayerHeader header;
  if (!header.ReadFrom(data, size)) {
    if (policy.log_refusals) {
      ZEB_LOG(4) << "[FrameReader::Read] frame too short: " << size << " bytes, the header alone has "
                 << transLayerHeader::kSize;
    }
    return FrameStatus::kTooShort;
  }
  const FrameStatus status = CheckHeader(header, size, expected_flag, policy);
  if (status != FrameStatus::kOk) return status;
  frame.header = header;
  frame.body = static_cast<const std::uint8_t*>(data) + transLayerHeader::kSize;
  // The too-short return above keeps this from wrapping below zero. With the 14-byte header, 20
  // received bytes give a body of 6, even when a loose policy let through a `length` of 16.
  frame.body_size = size - transLayerHeader::kSize;
  return FrameStatus::kOk;
}

}  // namespace

FrameStatus FrameReader::Read(const void* data, std::size_t size, std::uint32_t expected_flag,
                              ReceivedFrame& frame) {
  return ReadWithPolicy(data, size, expected_flag, FramePolicy::Strict(), frame);
}

FrameStatus FrameReader::Read(const std::string& bytes, std::uint32_t expected_flag, ReceivedFrame& frame) {
  return Read(bytes.data(), bytes.size(), expected_flag, frame);
}

FrameStatus FrameReader::Read(const std::string& bytes, std::uint32_t expected_flag,
                              const FramePolicy& policy, ReceivedFrame& frame) {
  return ReadWithPolicy(bytes.data(), bytes.size(), expected_flag, policy, frame);
}

bool FrameReader::ParseBody(const ReceivedFrame& frame, google::protobuf::Message& message) {
  // ParseFromArray takes its size as an int, so a body over INT_MAX is refused before the cast
  // could change its value.
  if (frame.body_size > static_cast<std::size_t>(INT_MAX) ||
      !message.ParseFromArray(frame.body, static_cast<int>(frame.body_size))) {
    ZEB_LOG(4) << "[FrameReader::ParseBody] body of frame " << IdText(frame.header) << " (" << frame.body_size
               << " bytes) does not parse as " << message.GetTypeName();
    return false;
  }
  return true;
}

}  // namespace Zephorama::GAMESERVER
