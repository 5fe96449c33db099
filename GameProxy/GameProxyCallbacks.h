/*
 * Declares a struct of std::function slots, typed by the message they carry, through which reports
 * travel from the game side to the core. The message classes are only declared here, which is
 * enough because the slots take them by reference; code that builds or reads a message needs its
 * full definition. A slot nobody has set is empty, and calling it throws std::bad_function_call,
 * so it must be filled or tested before the call.
 */
#pragma once
// The table through which the game side reports to the core: 35 one-argument
// callbacks, filled by the core before a proxy exists and copied by value.
// Entries 9, 31 and 32 have no argument type and stay without a handler.
#include <functional>
#include <string>

namespace NUX::PROTOCOLS {
// These must stay classes in this very namespace: an alias of the same name declared elsewhere
// would clash with the declaration.
class IGAInitCfg;
class SetVideoStreamChannel_R;
class IGAOutputLog;
class RenderStatus;
class EncoderStatus;
class CaptureStatus;
class GameProcStatus;
class VideoDeviceDispatchMsg;
class EncodedVideoStream;
class RegisterGameProcess;
class GetVideoStreamChannels;
class Snapshot;
class QuitWhenNoPlayer;
class IGAKickPlayer;
class QueryGameBusiness_RInner;
class DoGameBusiness_RInner;
class GameBusinessMsg;
class GameNotifyNeedInput;
class GSMMsg;
class GameToClientInner;
class GameToWebInner;
class NoInputCheck;
class IGPStatus;
class ShortVideoNotify;
class GameDeal;
class IllegalBehaviourNotify;
class IMEStatus;
}  // namespace NUX::PROTOCOLS

namespace Q9::PROTOCOLS {
// Entries 10 to 12 and 33 carry these.
class DeviceOpOutputByType;
class DeviceStatusInfo;
class NoticeMSG;
class Event_ZEB2IDX;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

// Handlers run on the reporting thread (capture, encoder, command list,
// cursor and pad threads, the exit watch), so each must be callable from any.
struct GameProxyCallbacks {
  // The reference is not const, so a handler can write into the message and the caller can read
  // the result after the call. It also means that a temporary cannot be passed. The object belongs
  // to the caller, so a handler that needs it after returning must copy it.
  template <class Message>
  using Entry = std::function<void(Message&)>;

  // The struct is an aggregate, so a positional initialiser depends on this order, and a slot
  // inserted in the middle would shift the later ones.
  Entry<NUX::PROTOCOLS::IGAInitCfg> iga_init_cfg;                              // 0
  Entry<NUX::PROTOCOLS::SetVideoStreamChannel_R> set_video_stream_channel_r;   // 1
  Entry<NUX::PROTOCOLS::IGAOutputLog> iga_output_log;                          // 2
  Entry<NUX::PROTOCOLS::RenderStatus> render_status;                           // 3
  Entry<NUX::PROTOCOLS::EncoderStatus> encoder_status;                         // 4
  Entry<NUX::PROTOCOLS::CaptureStatus> capture_status;                         // 5
  Entry<NUX::PROTOCOLS::GameProcStatus> game_proc_status;                      // 6
  Entry<NUX::PROTOCOLS::VideoDeviceDispatchMsg> video_device_dispatch;         // 7
  Entry<NUX::PROTOCOLS::EncodedVideoStream> encoded_video;                     // 8
  // Holds the place, so that the next entry stays number 10.
  std::function<void()> unused_9;                                              // 9
  Entry<Q9::PROTOCOLS::DeviceOpOutputByType> device_op_output;                 // 10
  Entry<Q9::PROTOCOLS::DeviceStatusInfo> device_status_info;                   // 11
  Entry<Q9::PROTOCOLS::NoticeMSG> notice_msg;                                  // 12
  Entry<NUX::PROTOCOLS::RegisterGameProcess> register_game_process;            // 13
  Entry<NUX::PROTOCOLS::GetVideoStreamChannels> get_video_stream_channels;     // 14
  Entry<NUX::PROTOCOLS::Snapshot> snapshot;                                    // 15
  Entry<NUX::PROTOCOLS::QuitWhenNoPlayer> quit_when_no_player;                 // 16
  Entry<NUX::PROTOCOLS::IGAKickPlayer> iga_kick_player;                        // 17
  Entry<NUX::PROTOCOLS::QueryGameBusiness_RInner> query_game_business_r;       // 18
  Entry<NUX::PROTOCOLS::DoGameBusiness_RInner> do_game_business_r;             // 19
  Entry<NUX::PROTOCOLS::GameBusinessMsg> game_business_msg;                    // 20
  Entry<NUX::PROTOCOLS::GameNotifyNeedInput> game_notify_need_input;           // 21
  Entry<NUX::PROTOCOLS::GSMMsg> gsm_msg;                                       // 22
  Entry<NUX::PROTOCOLS::GameToClientInner> game_to_client;                     // 23
  Entry<NUX::PROTOCOLS::GameToWebInner> game_to_web;                           // 24
  Entry<NUX::PROTOCOLS::NoInputCheck> no_input_check;                          // 25
  Entry<NUX::PROTOCOLS::IGPStatus> igp_status;                                 // 26
  Entry<NUX::PROTOCOLS::ShortVideoNotify> short_video_notify;                  // 27
  Entry<NUX::PROTOCOLS::GameDeal> game_deal;                                   // 28
  Entry<NUX::PROTOCOLS::IllegalBehaviourNotify> illegal_behaviour_notify;      // 29
  Entry<NUX::PROTOCOLS::IMEStatus> ime_status;                                 // 30
  // This and the next slot keep the last two entries at 33 and 34.
  std::function<void()> unused_31;                                             // 31
  std::function<void()> unused_32;                                             // 32
  Entry<Q9::PROTOCOLS::Event_ZEB2IDX> game_state_event;                        // 33
  // Carries a plain string instead of a message class, a type that is already complete here.
  Entry<std::string> framed_packet;                                            // 34
};

}  // namespace Zephorama::GAMESERVER
