#pragma once
// The wrapper around the RTC engine library: it loads the library from an
// absolute path, creates one engine, sets it up for the one connected peer
// and passes offers, answers, media, messages and bit rates to it. The guard
// state is atomic and every engine call is serialised, so the media threads,
// the work thread and the start and stop paths may call it at once.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientBusinessHandler/IRtcEngineWrapper.h"
#include "ClientBusinessHandler/JqLogger.h"
#include "ClientBusinessHandler/RtcEventCallBack.h"
#include "common/Clock.h"
#include "common/LogPace.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "platform/shared_library.h"

namespace Zephorama::GAMESERVER {

class RtcEngineWrapper : public IRtcEngineWrapper {
 public:
  // `clock` paces the refusal lines of the media sends.
  explicit RtcEngineWrapper(std::string library_path, const Clock& clock = SystemClock::instance());
  ~RtcEngineWrapper() override;
  RtcEngineWrapper(const RtcEngineWrapper&) = delete;
  RtcEngineWrapper& operator=(const RtcEngineWrapper&) = delete;

  bool LoadRtcLibrary() override;
  bool Init(std::int64_t cid, const NUX::PROTOCOLS::GSMStartGame& order, const RtcEventHandlers& handlers) override;
  std::optional<std::string> CreateSdp(std::int64_t cid) override;
  bool SetSdp(std::int64_t cid, const std::string& sdp) override;
  bool StartA(std::int64_t cid) override;
  bool StartB(std::int64_t cid) override;
  bool StopA(std::int64_t cid) override;
  bool StopB(std::int64_t cid) override;
  bool SendVideo(std::int64_t cid, std::int32_t codec, const NUX::PROTOCOLS::EncodedVideoStream& frame) override;
  bool SendAudio(std::int64_t cid, const NUX::PROTOCOLS::GameAudioData& packet) override;
  bool SendMessage(std::int64_t cid, const std::string& bytes) override;
  bool SetBitrate(std::int64_t cid, const NUX::PROTOCOLS::GSMStartStreaming& request) override;
  void Release() override;
  void ReleaseAndUnload() override;
  std::int64_t ConnectedCid() const override { return connected_cid_; }

  // The version text of the loaded library; empty before a load.
  std::string Version() const;

 private:
  // What the initialisation record points to, kept until the next set-up.
  struct InitTexts {
    std::vector<std::int32_t> codec_order;
    std::string nat_address;
    std::string ice_address;
    std::string ice_user;
    std::string ice_credential;
    std::vector<jq::IceServer> ice_servers;
    std::string log_text;
    std::string rtc_config;
  };

  bool Connected(std::int64_t cid) const;  // with engine_lock_
  void TakeLinkDown();
  // With lifecycle_lock_: the link goes down, then the engine is released.
  void ReleaseEngine();
  // With lifecycle_lock_: the engine is destroyed and the library freed.
  void Unload();
  void ForgetLibrary();  // with engine_lock_
  void FillInitRecord(std::int64_t cid, const NUX::PROTOCOLS::GSMStartGame& order, jq::RtcInitConfig& config);

  const std::string library_path_;
  // Serialises loading, set-up, release and unloading; held across the
  // engine calls that wait for its events. Taken before engine_lock_.
  std::mutex lifecycle_lock_;
  // Serialises every other engine call; never held across one that waits
  // for the engine's events.
  mutable std::mutex engine_lock_;
  std::optional<platform::SharedLibrary> library_;  // guarded by engine_lock_
  jq::IRtcEngine* (*create_)() = nullptr;           // guarded by engine_lock_
  void (*destroy_)(jq::IRtcEngine*) = nullptr;      // guarded by engine_lock_
  const char* (*version_)() = nullptr;              // guarded by engine_lock_
  std::string version_text_;                        // guarded by engine_lock_
  // Guarded by engine_lock_; replaced or destroyed only with lifecycle_lock_
  // held too, so a set-up or release may use it without the call lock.
  jq::IRtcEngine* engine_ = nullptr;
  RtcEventCallBack events_;                         // locks itself
  JqLogger logger_;
  InitTexts texts_;  // guarded by lifecycle_lock_; the engine's init record points into it
  std::atomic<std::int64_t> connected_cid_{0};  // guarded by engine_lock_
  std::atomic<int> link_state_{0};              // guarded by engine_lock_
  // Media and packets keep coming while no peer is connected: their refusal
  // lines are written at most once a second, with the count held back.
  LogPace video_refusals_;
  LogPace audio_refusals_;
  LogPace message_refusals_;
  // Frames the engine itself refused (a codec the peer did not choose, a
  // pipeline that took no more), at most once a second as well.
  LogPace engine_video_refusals_;
  LogPace engine_audio_refusals_;
};

}  // namespace Zephorama::GAMESERVER
