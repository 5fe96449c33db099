#pragma once
// The core's book of the players' video stream channels (one encoder each
// inside the game proxy): hands out channel indices, keeps each channel's
// settings and pause state, tells the proxy to create, pause, resume and
// release channels, and throttles key-frame requests per channel.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "GSINNER.pb.h"
#include "common/Clock.h"
#include "protocol_common_old.pb.h"
#include "src/IVideoStreamChannelMgr.h"
#include "src/IVideoStreamChannelOwner.h"

namespace Zephorama::GAMESERVER {

class CVideoStreamChannelMgr : public IVideoStreamChannelMgr {
 public:
  static constexpr std::uint32_t kMaxIFrameIntervalMs = 10000;
  static constexpr std::uint32_t kMaxChannelIndex = 98;
  // Capture modes up to this one capture inside the game's processes.
  static constexpr std::int32_t kInProcessCaptureModeLimit = 2;
  static constexpr int kReadyPolls = 100;

  struct Channel {
    std::int32_t status = -1;  // 0 once the proxy confirmed the last request
    std::uint32_t index = 0;
    NUX::PROTOCOLS::MediaSettings settings;
    std::int32_t references = 1;
    bool paused = false;
    std::int64_t last_iframe_ms = 0;  // 0: never forwarded
  };

  // `clock` times the key-frame throttle; `ready_poll` is the pause between
  // two looks at the process table while a channel waits for it.
  CVideoStreamChannelMgr(IVideoStreamChannelOwner& owner, const Clock& clock,
                         std::chrono::milliseconds ready_poll = std::chrono::milliseconds(50));

  bool Initialize(std::uint32_t iframe_interval_ms) override;
  void AddChannel(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t& slot, std::int32_t capture_mode,
                  std::string& log_text, bool paused) override;
  void RemoveChannel(std::uint32_t index, std::int32_t capture_mode, bool* deferred) override;
  void SetChannelPause(std::uint32_t index, bool pause) override;
  void RequireIFrame(std::uint32_t index) override;
  bool IsStreaming(std::uint32_t index) const override;
  // The proxy's answer to a set-channel request; `paused` (may be null)
  // receives the channel's pause state.
  void OnSetChannelResult(const NUX::PROTOCOLS::SetVideoStreamChannel_R& result, bool* paused) override;
  // Lists every channel for the in-game agent registered with `iga_cc`.
  bool GetVideoStreamChannels(std::uint32_t iga_cc, NUX::PROTOCOLS::GetVideoStreamChannels_R* reply) override;

  // A copy of the channel's record, for inspection.
  std::optional<Channel> FindChannel(std::uint32_t index) const;

 private:
  enum class Allocation { kAllocated, kAllInUse };

  Allocation AllocateIndex(std::uint32_t& index);
  void WaitForRegisteredProcesses() const;
  void AnnounceToProcesses(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t index,
                           const std::string& log_text);
  void PauseLocked(Channel& channel, bool pause);
  void ReleaseLocked(std::uint32_t index);
  std::int64_t NowMs() const;

  IVideoStreamChannelOwner& owner_;
  const Clock& clock_;
  const std::chrono::milliseconds ready_poll_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, Channel> channels_;  // guarded by lock_
  std::uint32_t next_index_ = 1;               // guarded by lock_
  std::uint32_t deferred_release_ = 0;         // guarded by lock_
  std::uint32_t iframe_interval_ms_ = 0;       // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
