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

FrameStatus FrameReader::Read(const void* data, std::size_t size, std::uint32_t expected_flag,
                              ReceivedFrame& frame) {
  transLayerHeader header;
  if (!header.ReadFrom(data, size)) {
    ZEB_LOG(4) << "[FrameReader::Read] frame too short: " << size << " bytes, the header alone has "
               << transLayerHeader::kSize;
    return FrameStatus::kTooShort;
  }
  if (header.proj_flag != expected_flag) {
    ZEB_LOG(4) << "[FrameReader::Read] wrong project flag " << header.proj_flag << " (expected "
               << expected_flag << ") in frame " << IdText(header);
    return FrameStatus::kBadProjFlag;
  }
  if (header.length != size) {
    ZEB_LOG(4) << "[FrameReader::Read] length field " << header.length << " disagrees with the " << size
               << " bytes received in frame " << IdText(header);
    return FrameStatus::kBadLength;
  }
  frame.header = header;
  frame.body = static_cast<const std::uint8_t*>(data) + transLayerHeader::kSize;
  frame.body_size = size - transLayerHeader::kSize;
  return FrameStatus::kOk;
}

FrameStatus FrameReader::Read(const std::string& bytes, std::uint32_t expected_flag, ReceivedFrame& frame) {
  return Read(bytes.data(), bytes.size(), expected_flag, frame);
}

bool FrameReader::ParseBody(const ReceivedFrame& frame, google::protobuf::Message& message) {
  if (frame.body_size > static_cast<std::size_t>(INT_MAX) ||
      !message.ParseFromArray(frame.body, static_cast<int>(frame.body_size))) {
    ZEB_LOG(4) << "[FrameReader::ParseBody] body of frame " << IdText(frame.header) << " (" << frame.body_size
               << " bytes) does not parse as " << message.GetTypeName();
    return false;
  }
  return true;
}

}  // namespace Zephorama::GAMESERVER
