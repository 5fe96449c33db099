#pragma once
// The session handler's door to the RTC engine library. The engine itself is
// loaded at run time; tests use a recording engine. Every call for a peer
// other than the connected one, or before a set-up, is refused with false.
// The defaults refuse, so a stand-in only overrides what it offers.
#include <cstdint>
#include <optional>
#include <string>

#include "ClientBusinessHandler/RtcEventHandlers.h"

namespace NUX::PROTOCOLS {
class EncodedVideoStream;
class GameAudioData;
class GSMStartGame;
class GSMStartStreaming;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class IRtcEngineWrapper {
 public:
  virtual ~IRtcEngineWrapper() = default;

  // Loads the engine library and resolves its entry points.
  virtual bool LoadRtcLibrary() = 0;
  virtual void Release() = 0;
  // One binary message on the data channel of the peer `cid`.
  virtual bool SendMessage(std::int64_t cid, const std::string& bytes) = 0;

  // Sets the engine up for the peer `cid` from the start order's RTC spec and
  // binds the event handlers.
  virtual bool Init(std::int64_t /*cid*/, const NUX::PROTOCOLS::GSMStartGame& /*order*/,
                    const RtcEventHandlers& /*handlers*/) {
    return false;
  }
  // The local SDP offer, or nothing when the engine made none.
  virtual std::optional<std::string> CreateSdp(std::int64_t /*cid*/) { return std::nullopt; }
  // Hands the peer's SDP answer to the engine.
  virtual bool SetSdp(std::int64_t /*cid*/, const std::string& /*sdp*/) { return false; }
  virtual bool StartA(std::int64_t /*cid*/) { return false; }
  virtual bool StartB(std::int64_t /*cid*/) { return false; }
  virtual bool StopA(std::int64_t /*cid*/) { return false; }
  virtual bool StopB(std::int64_t /*cid*/) { return false; }
  // `codec`: 1 H.264, 2 H.265; any other value is sent as H.264.
  virtual bool SendVideo(std::int64_t /*cid*/, std::int32_t /*codec*/,
                         const NUX::PROTOCOLS::EncodedVideoStream& /*frame*/) {
    return false;
  }
  virtual bool SendAudio(std::int64_t /*cid*/, const NUX::PROTOCOLS::GameAudioData& /*packet*/) { return false; }
  // Minimum and maximum from the request's maximum video bit rate, start
  // from its video bit rate.
  virtual bool SetBitrate(std::int64_t /*cid*/, const NUX::PROTOCOLS::GSMStartStreaming& /*request*/) {
    return false;
  }
  // The peer the engine is set up for; 0 while released.
  virtual std::int64_t ConnectedCid() const { return 0; }
  // Release, then destroy the engine and free the library.
  virtual void ReleaseAndUnload() { Release(); }
};

}  // namespace Zephorama::GAMESERVER
