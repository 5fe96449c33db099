#pragma once
// What the player-session handler asks of the core that owns it: the play
// token, the indexer link, the end of the session and the relays to the
// game's input, IME and video channels. The core implements it.
#include <cstdint>
#include <string>
#include <vector>

namespace Q9::PROTOCOLS {
class DeviceOpInput;
class DeviceStatusSync;
class Event_ZEB2IDX;
class IMESelect;
class SendMsg;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class GSMStartGame;
class GSMStartStreaming;
class GSMStartStreaming_R;
class MediaSettings;
class SendCmd;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The core's values that a player's online-duration report carries.
struct SessionReportValues {
  std::int32_t gpu_bus_id = -1;
  // Seconds since the epoch, 0 when the step did not happen.
  std::int64_t game_start_time = 0;
  std::int64_t game_init_start_time = 0;
  std::int64_t game_init_end_time = 0;
  std::int64_t archive_download_start_time = 0;
  std::int64_t archive_download_end_time = 0;
  std::int64_t mods_start_time = 0;
  std::int64_t mods_end_time = 0;
  std::int64_t game_process_start_time = 0;
  std::int64_t first_frame_time = 0;
  std::int64_t fight_game_id = 0;
  std::int32_t game_exit_code = 0;
  // The game's process start records, sent with the owner's report.
  std::vector<std::string> process_records;
};

// What a player's context brings to the core's streaming start and takes
// back from it.
struct StreamingSeat {
  std::int32_t input_index = -1;
  std::uint32_t video_channel = 0;
  std::int32_t session_id = 0;
  std::int32_t state = 0;
  // The request replaces a channel that was streaming: the new one streams at
  // once. Otherwise it opens paused, until the peer or the player asks for a
  // key frame.
  bool keeps_streaming = false;
};

class IClientBusinessOwner {
 public:
  virtual ~IClientBusinessOwner() = default;

  virtual std::string RefreshPlayToken(bool rearm) = 0;
  virtual std::string GetPlayToken() = 0;
  virtual bool SendToIndexer(const std::string& frame) = 0;
  virtual bool ReportSessionQuit(std::int32_t reason) = 0;
  virtual void ForwardIndexerEvent(Q9::PROTOCOLS::Event_ZEB2IDX* message) = 0;
  virtual void ForceQuit(std::uint32_t delay_ms) = 0;
  virtual void OnUserOnline() = 0;
  virtual void OnClientContextReset(std::int64_t account_id) = 0;

  virtual bool DispatchInputOp(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index,
                               std::int32_t encoder_width, std::int32_t encoder_height,
                               std::int32_t ignored, bool force) = 0;
  virtual void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status) = 0;
  virtual void ResetAllInput() = 0;
  virtual void RequireIMEList() = 0;
  virtual void IMESelect(const Q9::PROTOCOLS::IMESelect& select) = 0;
  virtual void SyncGameCursor() = 0;
  virtual void PauseIOOutput(std::uint32_t channel) = 0;
  // Opens the output again and asks for a key frame of the channel, at most
  // one per the channel's key-frame interval.
  virtual void ResumeIOOutput(std::uint32_t channel) = 0;
  // `channel_slot` is the player's channel index, 0 while it has none.
  virtual bool OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings,
                                      std::uint32_t& channel_slot, bool reopen) = 0;
  virtual void DoRemoveVStreamChannel(std::uint32_t channel) = 0;
  // True while the channel is open and not paused.
  virtual bool IsVideoChannelStreaming(std::uint32_t channel) = 0;

  // Relays of the players' business messages, which the core overrides. An
  // owner that does not (a test's stand-in) drops a message and answers a
  // command with 0.
  virtual void SendToMsgSDK(const Q9::PROTOCOLS::SendMsg& /*message*/) {}
  virtual void OnClientActionMessage(const std::string& /*user_id*/, const std::string& /*action*/) {}
  virtual std::int32_t OnSendCmd(const NUX::PROTOCOLS::SendCmd& /*request*/) { return 0; }
  // The session id of the running start order, carried in the SDP replies;
  // 0 from an owner that does not override it.
  virtual std::int64_t GetSessionId() { return 0; }

  // The session's road through the core, which overrides it. With an owner
  // that does not, a start is refused with the unknown-failure code and no
  // stream starts.
  // Starts the order's game; on false `code` holds the start result.
  virtual bool StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& /*order*/, std::int32_t& code) {
    code = -1;
    return false;
  }
  // Whether the request may be served; on false the reply says why.
  virtual bool CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& /*request*/,
                                   NUX::PROTOCOLS::GSMStartStreaming_R& /*reply*/) {
    return false;
  }
  virtual bool StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& /*request*/,
                              NUX::PROTOCOLS::GSMStartStreaming_R& /*reply*/, StreamingSeat& /*seat*/,
                              std::int32_t /*game_mode*/) {
    return false;
  }
  // Asked once the last player left: true when the core ends the session
  // (it then schedules its own forced quit).
  virtual bool DoNoUserQuit() { return false; }
  // The indexer's stop order has been carried out: no stream is left.
  virtual void OnSessionStopped() {}
  virtual SessionReportValues GetSessionReportValues() { return {}; }
};

}  // namespace Zephorama::GAMESERVER
