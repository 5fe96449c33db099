// libFuzzer target for received transport frames: header checks, body
// parsing as the message the ids name, masked log text, and packing the
// parsed message again.
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/FrameReader.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_common.pb.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "zeb_indexer.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
using namespace Q9::PROTOCOLS;

constexpr std::uint32_t kProjFlag = NUX::PROTOCOLS::PROJ_FLAG;

// The body type of the ids, as the readers of each link expect it; other
// ids pick one of the schemas' messages by their minor.
const google::protobuf::Message& BodyPrototype(const zg::transLayerHeader& h) {
  const int key = (h.linkSide << 24) | (h.major << 16) | h.minor;
  switch (key) {
    case (2 << 24) | (0 << 16) | 0:
      return StartAppStream::default_instance();
    case (2 << 24) | (0 << 16) | 1:
      return StopAppStream::default_instance();
    case (2 << 24) | (0 << 16) | 5:
      return UpdateStream::default_instance();
    case (2 << 24) | (2 << 16) | 0:
      return RTCWebrtcAskOffer::default_instance();
    case (2 << 24) | (2 << 16) | 1:
      return RTCWebrtcSendSDP::default_instance();
    case (3 << 24) | (0 << 16) | 3:
      return SendTime::default_instance();
    case (3 << 24) | (0 << 16) | 4:
      return TestMsg::default_instance();
    case (3 << 24) | (1 << 16) | 1:
      return DeviceStatusSync::default_instance();
    case (3 << 24) | (1 << 16) | 2:
      return DeviceOpInput::default_instance();
    case (3 << 24) | (2 << 16) | 2:
      return ModifyVideoEnc::default_instance();
    case (3 << 24) | (3 << 16) | 0:
      return SendMsg::default_instance();
    case (3 << 24) | (5 << 16) | 1:
      return IMESelect::default_instance();
    default:
      break;
  }
  const google::protobuf::Message* others[] = {
      &StartAppStream_R::default_instance(), &RequireToken_R::default_instance(),
      &DeviceOpOutput::default_instance(),   &SelectDevices_R::default_instance(),
      &IMERequireList::default_instance(),   &StatisticReport::default_instance(),
      &DeviceSensor::default_instance(),     &SessionQuit::default_instance(),
  };
  return *others[h.minor % (sizeof others / sizeof others[0])];
}

}  // namespace

namespace {

// Parses a frame that passed the header checks, logs it masked, and packs
// it again: what parsed must frame under the same ids and read back whole.
void CheckBody(const zg::ReceivedFrame& frame) {
  std::unique_ptr<google::protobuf::Message> message(BodyPrototype(frame.header).New());
  if (!zg::FrameReader::ParseBody(frame, *message)) return;
  zg::LogSafeText(*message);
  zg::LogSafeMultiLineText(*message);

  std::string out;
  zg::ProtoPacker::Instance().Pack(frame.header.Id(), message.get(), out);
  zg::ReceivedFrame again;
  if (zg::FrameReader::Read(out, kProjFlag, again) != zg::FrameStatus::kOk) std::abort();
  if (again.header.linkSide != frame.header.linkSide || again.header.major != frame.header.major ||
      again.header.minor != frame.header.minor || again.header.version != 1) {
    std::abort();
  }
  std::unique_ptr<google::protobuf::Message> reparsed(message->New());
  if (!zg::FrameReader::ParseBody(again, *reparsed)) std::abort();
  if (reparsed->SerializeAsString() != message->SerializeAsString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zg::ProtoPacker::Instance().SetProjFlag(kProjFlag);

  zg::ReceivedFrame frame;
  if (zg::FrameReader::Read(data, size, kProjFlag, frame) == zg::FrameStatus::kOk) {
    if (frame.body + frame.body_size != data + size) std::abort();
    CheckBody(frame);
  }

  // Most mutations break the flag or the length; the same bytes with a
  // repaired header reach the body parsing too.
  if (size < zg::transLayerHeader::kSize) return 0;
  zg::transLayerHeader header;
  header.ReadFrom(data, size);
  header.proj_flag = kProjFlag;
  header.length = static_cast<std::uint32_t>(size);
  std::string repaired(reinterpret_cast<const char*>(data), size);
  header.WriteTo(reinterpret_cast<std::uint8_t*>(&repaired[0]));
  if (zg::FrameReader::Read(repaired, kProjFlag, frame) != zg::FrameStatus::kOk) std::abort();
  CheckBody(frame);
  return 0;
}
