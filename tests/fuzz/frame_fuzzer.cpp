// libFuzzer target for received transport frames: header checks, body
// parsing as the message the ids name, masked log text, and packing the
// parsed message again. Covers the indexer link and the player path, where
// players and the game-service manager send under link side 3 or 4 and the
// major alone picks the numbering.
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "GAMEBUSINESS.pb.h"
#include "GSM_GAME.pb.h"
#include "GSM_GS.pb.h"
#include "GS_CLIENT.pb.h"
#include "protocol/FrameReader.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "zeb_indexer.pb.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace pb = google::protobuf;
using namespace Q9::PROTOCOLS;
using namespace NUX::PROTOCOLS;

constexpr std::uint32_t kProjFlag = NUX::PROTOCOLS::PROJ_FLAG;

constexpr int Key(int major, int minor) { return (major << 16) | minor; }

// The indexer link's bodies by (major, minor).
const pb::Message* IndexerBody(int major, int minor) {
  switch (Key(major, minor)) {
    case Key(0, 0):
      return &StartAppStream::default_instance();
    case Key(0, 1):
      return &StopAppStream::default_instance();
    case Key(0, 5):
      return &UpdateStream::default_instance();
    case Key(2, 0):
      return &RTCWebrtcAskOffer::default_instance();
    case Key(2, 1):
      return &RTCWebrtcSendSDP::default_instance();
    default:
      return nullptr;
  }
}

// The player path's bodies by (major, minor): majors 0 to 5 are the SDK
// numbering, 10 the client GAME major, 23 the manager SYSTEM_CONTROL major.
const pb::Message* PlayerPathBody(int major, int minor) {
  switch (Key(major, minor)) {
    case Key(0, 3):
      return &SendTime::default_instance();
    case Key(0, 4):
      return &TestMsg::default_instance();
    case Key(1, 1):
      return &DeviceStatusSync::default_instance();
    case Key(1, 2):
      return &DeviceOpInput::default_instance();
    case Key(2, 2):
      return &ModifyVideoEnc::default_instance();
    case Key(3, 0):
      return &SendMsg::default_instance();
    case Key(5, 1):
      return &IMESelect::default_instance();
    case Key(10, 6):
    case Key(10, 10):
    case Key(23, 3):
      return &GSMStartGame::default_instance();
    case Key(10, 7):
      return &GSMStartStreaming::default_instance();
    case Key(10, 9):
      return &GSMSetUserInfo::default_instance();
    case Key(10, 12):
      return &GameSDKData::default_instance();
    case Key(10, 13):
      return &GameSDKAction::default_instance();
    case Key(10, 14):
      return &SendCmd::default_instance();
    default:
      return nullptr;
  }
}

const pb::Message* KnownBody(const zg::transLayerHeader& h) {
  if (h.linkSide == 2) return IndexerBody(h.major, h.minor);
  if (h.linkSide == 3 || h.linkSide == 4) return PlayerPathBody(h.major, h.minor);
  return nullptr;
}

// Bodies tried in turn for ids that name none: the manager, business and
// client messages a player connection may carry, and the SDK and indexer
// answers and reports.
const pb::Message* const kOtherBodies[] = {
    &Kick_GSM2GS::default_instance(),      &GSMAskQuitGS::default_instance(),
    &PlayerRequest::default_instance(),    &ConfigureGS::default_instance(),
    &GSMAskStartGame::default_instance(),  &StatsReport::default_instance(),
    &LiveVideoShare::default_instance(),   &ScreenShotShare::default_instance(),
    &GsmToGame::default_instance(),        &GameToGsm::default_instance(),
    &GSMMsg::default_instance(),           &QueryGameBusiness::default_instance(),
    &DoGameBusiness_R::default_instance(), &ClientOnline::default_instance(),
    &ClientOffline::default_instance(),    &Kick::default_instance(),
    &BroadcastPlayerInfo::default_instance(), &RTCWebrtcSetup::default_instance(),
    &StartAppStream_R::default_instance(), &RequireToken_R::default_instance(),
    &DeviceOpOutput::default_instance(),   &SelectDevices_R::default_instance(),
    &IMERequireList::default_instance(),   &StatisticReport::default_instance(),
    &DeviceSensor::default_instance(),     &SessionQuit::default_instance(),
};

// Parses the frame's body as `prototype`, logs it masked, and packs it
// again: what parsed must frame under the same ids and read back whole.
void CheckBodyAs(const zg::ReceivedFrame& frame, const pb::Message& prototype) {
  std::unique_ptr<pb::Message> message(prototype.New());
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
  std::unique_ptr<pb::Message> reparsed(message->New());
  if (!zg::FrameReader::ParseBody(again, *reparsed)) std::abort();
  // Compared as bytes, not field by field: a float NaN read back is the same
  // bits but never equal to itself.
  const std::string body = out.substr(zg::transLayerHeader::kSize);
  if (message->SerializeAsString() != body || reparsed->SerializeAsString() != body) std::abort();
}

void CheckBody(const zg::ReceivedFrame& frame) {
  if (const pb::Message* known = KnownBody(frame.header)) {
    CheckBodyAs(frame, *known);
    return;
  }
  for (const pb::Message* other : kOtherBodies) CheckBodyAs(frame, *other);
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
