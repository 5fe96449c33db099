// The relays of the game's output to the players: notices, gamepad output,
// device status with its text-entry notice, packets of the game, business
// results and lists, the game's messages and the message SDK's answers.
#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "common/LogLevel.h"
#include "GSINNER.pb.h"
#include "IGA_IGP.pb.h"
#include "common/DebugInfoSettings.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "protocol/ProtoPacker.h"
#include "protocol_id_def.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace nux = NUX::PROTOCOLS;
namespace q9 = Q9::PROTOCOLS;

constexpr transLayerId kUrlNoticeIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_ZEB_SDK_MA_CMD,
                                     nux::ENUM_MSG_ZEB_SDK_MA_CMD_MI_NOTICE};
constexpr transLayerId kGamepadOutputIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_ZEB_SDK_MA_USB_MAP,
                                         nux::ENUM_MSG_ZEB_SDK_MA_USB_MAP_MI_OUTPUT};
constexpr transLayerId kDeviceStatusIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_ZEB_SDK_MA_USB_MAP,
                                        nux::ENUM_MSG_ZEB_SDK_MA_USB_MAP_MI_SYNC_STATUS};
constexpr transLayerId kImeNotifyIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_ZEB_SDK_MA_IME,
                                     nux::ENUM_MSG_ZEB_SDK_MA_IME_MI_NOTIFY};
// This triple and the two after it take major and minor from the game's client protocol but keep
// the SDK link id, like the other triples here.
constexpr transLayerId kQueryBusinessIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                         nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_QUERY_BUSINESS_LIST};
constexpr transLayerId kNeedInputIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                     nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_NEED_INPUT_STR};
constexpr transLayerId kGameToClientIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_GS_CLIENT_MA_GAME,
                                        nux::ENUM_MSG_GS_CLIENT_MA_GAME_MI_BETWEEN_GAME_AND_CLIENT};
constexpr transLayerId kPrivateMsgIds{nux::ENUM_LINKID_SDK_ZEB, nux::ENUM_MSG_ZEB_SDK_MA_TRANS_MSG,
                                      nux::ENUM_MSG_ZEB_SDK_MA_TRANS_MSG_MI_SEND_MSG};

}  // namespace

// Once the session is stopping the notice is dropped before it is logged, so a line in the log
// means it was handed to SendPacket.
void ClientBusinessHandler::SendUrlNotice(const q9::NoticeMSG& notice) {
  if (stopping_) return;
  ZEB_LOG(loglevel::kInfo) << "[URL] " << LogSafeText(notice);
  std::string frame;
  ProtoPacker::Instance().Pack(kUrlNoticeIds, &notice, frame);
  SendPacket(frame);
}

// Gamepad output goes to the first player only. Without one the frame is packed, perhaps logged,
// and then dropped, so the log line does not prove a delivery.
void ClientBusinessHandler::SendGamepadOutput(const q9::DeviceOpOutput& output) {
  if (stopping_) return;
  std::string frame;
  ProtoPacker::Instance().Pack(kGamepadOutputIds, &output, frame);
  if (DebugInfoSettings::instance().log_opDevice() != 0) {
    ZEB_LOG(loglevel::kInfo) << "[OUTPUT-OP][GAMEPAD] " << LogSafeText(output);
  }
  if (auto first = contexts_.FirstContext()) first->SendFramed(frame);
}

// One status gives up to two kinds of message for the first player: the status itself, then a
// text-entry notice drawn from the mouse's cursor. The players after the first get neither.
void ClientBusinessHandler::OnDeviceStatusInfo(const q9::DeviceStatusSync& status) {
  if (stopping_) return;
  auto first = contexts_.FirstContext();
  if (first) {
    if (DebugInfoSettings::instance().log_opDevice() != 0) {
      ZEB_LOG(loglevel::kInfo) << "[OUTPUT-STATUS]: " << LogSafeText(status);
    }
    first->SendMessage(kDeviceStatusIds, status);
  }
  for (const auto& device : status.device_status_list()) {
    // A list with a keyboard and a mouse gives one notice: open if the mouse shows the text
    // cursor, close for any other style. No earlier state is kept, so an unchanged cursor sends
    // its notice again with the next status.
    if (device.device_type() != q9::MOUSE) continue;
    q9::IMENotify notice;
    notice.set_msg_type(q9::IMENotify::REQ);
    notice.set_type(q9::IME_TYPE_CLIENT);
    const bool text_cursor = device.status_mouse().cursor_style() == q9::DeviceStatusMouse::CURSOR_IBEAM;
    notice.set_status(text_cursor ? q9::STATUS_OPEN : q9::STATUS_CLOSE);
    if (!first) continue;
    ZEB_LOG(loglevel::kInfo) << "[IME] IMENotify send:" << LogSafeText(notice);
    first->SendMessage(kImeNotifyIds, notice);
  }
}

// The frame comes ready packed and goes on unchanged.
void ClientBusinessHandler::ForwardPacket(const std::string& frame) {
  if (!stopping_) SendPacket(frame);
}

// The device's uuid picks the player, here and in the next two relays. A uuid that matches no
// context drops the message without a log line.
void ClientBusinessHandler::DoOutGameBusinessMsg(const nux::GameBusinessMsg& message) {
  if (auto context = contexts_.FindByDeviceUuid(message.uuid())) context->DoOutGameBusinessMsg(message);
}

void ClientBusinessHandler::DoOutGameBusinessResult(const nux::DoGameBusiness_RInner& inner) {
  if (auto context = contexts_.FindByDeviceUuid(inner.uuid())) context->DoOutGameBusinessResult(inner);
}

// The uuid of the outer message serves only to find the player; what is queued is the list inside
// it.
void ClientBusinessHandler::SendQueryBusinessList(const nux::QueryGameBusiness_RInner& list) {
  if (auto context = contexts_.FindByDeviceUuid(list.uuid())) {
    context->QueueMessage(kQueryBusinessIds, list.query_game_business_r());
  }
}

// Asks for the primary context, which is a different lookup from the first context used by the
// device relays.
void ClientBusinessHandler::SendNeedInputStr(const nux::GameNotifyNeedInput& notice) {
  if (auto primary = contexts_.GetPrimaryContext()) primary->QueueMessage(kNeedInputIds, notice);
}

// The message is framed once and the same bytes go to each player. The loop runs over a snapshot,
// which can still hold a context that has closed, hence the check before each send.
void ClientBusinessHandler::BroadcastGameToClient(const nux::GameToClientInner& message) {
  if (stopping_) return;
  std::string frame;
  // AppendFrame adds to what the string holds, so it has to start empty for a single frame.
  ProtoPacker::Instance().AppendFrame(kGameToClientIds, message.game_to_client(), frame);
  for (const auto& context : contexts_.Snapshot()) {
    if (!context->IsClosed()) context->SendFramed(frame);
  }
}

// The first context is only a condition here: with no player nothing is packed, and with one the
// frame takes the data channel.
void ClientBusinessHandler::SendMsgSdkMessage(const q9::SendMsg& message) {
  if (!contexts_.FirstContext()) return;
  std::string frame;
  ProtoPacker::Instance().Pack(kPrivateMsgIds, &message, frame);
  SendOverDataChannel(frame);
}

}  // namespace Zephorama::GAMESERVER
