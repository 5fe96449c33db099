#pragma once
// What the player-session handler asks of the core that owns it: the play
// token, the indexer link, the end of the session and the relays to the
// game's input, IME and video channels. The core implements it.
#include <cstdint>
#include <string>

namespace Q9::PROTOCOLS {
class DeviceOpInput;
class DeviceStatusSync;
class Event_ZEB2IDX;
class IMESelect;
class SendMsg;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class MediaSettings;
class SendCmd;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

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
  virtual void ResumeIOOutput(std::uint32_t channel) = 0;
  // `channel_slot` is the player's channel index, 0 while it has none.
  virtual bool OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings,
                                      std::uint32_t& channel_slot, bool reopen) = 0;
  virtual void DoRemoveVStreamChannel(std::uint32_t channel) = 0;
  virtual void RequireIFrame(std::uint32_t channel) = 0;

  // Relays of the players' business messages. The core's message-SDK and
  // game-action relays are not built yet: until it overrides them, a message
  // is dropped and a command answers 0.
  virtual void SendToMsgSDK(const Q9::PROTOCOLS::SendMsg& /*message*/) {}
  virtual void OnClientActionMessage(const std::string& /*user_id*/, const std::string& /*action*/) {}
  virtual std::int32_t OnSendCmd(const NUX::PROTOCOLS::SendCmd& /*request*/) { return 0; }
  // The session id of the running start order, carried in the SDP replies;
  // 0 until the core provides it.
  virtual std::int64_t GetSessionId() { return 0; }
};

}  // namespace Zephorama::GAMESERVER
