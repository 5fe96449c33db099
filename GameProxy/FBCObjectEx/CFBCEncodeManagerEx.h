#pragma once
// The encoder channels of one game session: one encoder per channel id, in
// creation order. Channel orders come from the command list, pictures from
// the grabber; one lock guards the list and serialises every call into the
// encoders. Encoders come from a factory so that the backend (or a test's
// recording encoder) is chosen by the creator.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "GameProxy/FBCObjectEx/EncoderChannelCfg.h"
#include "GameProxy/FBCObjectEx/GrabInfo.h"
#include "GameProxy/FBCObjectEx/IFBCEncodeManager.h"
#include "GameProxy/FBCObjectEx/IFBCEncoder.h"

namespace Zephorama::GAMESERVER {

class CFBCEncodeManagerEx : public IFBCEncodeManager {
 public:
  // Makes one encoder object for a new channel; empty when none can be made.
  using EncoderFactory = std::function<EncoderPtr()>;

  // Channel creation is tried this many times back to back.
  static constexpr int kCreateAttempts = 10;
  // In single-channel mode this channel survives the creation of another.
  static constexpr std::int32_t kKeptSingleChannel = 99;

  explicit CFBCEncodeManagerEx(EncoderFactory factory);
  ~CFBCEncodeManagerEx() override = default;

  void SetGlobalStatus(IFBCGlobalStatus* status) override { status_.store(status); }
  int HasChannel(const std::int32_t* channel_id) override;
  int GetChannelCodec(const std::int32_t* channel_id) override;
  int SetEncoderChannel(std::int32_t channel_id, const EncoderChannelCfg* cfg, EncodedFrameSink* sink,
                        int create_paused, const char* dump_path) override;
  int SetBitrateControl(std::int32_t channel_id, int control) override;
  int ModifyBitRate(std::int32_t channel_id, int kbps, int max_kbps) override;
  int ModifyFPS(std::int32_t channel_id, int fps) override;
  int ModifyEncSize(std::int32_t channel_id, int width, int height) override;
  int ModifyQP(std::int32_t channel_id, const NUX::PROTOCOLS::EncoderQP* min_qp,
               const NUX::PROTOCOLS::EncoderQP* max_qp) override;
  int DeleteChannel(std::int32_t channel_id) override;
  int PauseChannel(std::int32_t channel_id) override;
  int ResumeChannel(std::int32_t channel_id) override;
  int GetChannelFps(std::int32_t channel_id) override;
  void ForceIFrame(std::int32_t channel_id) override;
  int IsChannelSupported() override;
  int NeedRebuild(const GrabInfo* grab) override;
  void Release() override { delete this; }

 private:
  struct ChannelEntry {
    EncoderPtr encoder;
    std::int32_t channel_id = 0;
    EncoderChannelCfg cfg;
  };
  using ChannelList = std::list<ChannelEntry>;

  // Under the lock: the first entry with that id, or the list's end.
  ChannelList::iterator Find(std::int32_t channel_id);
  // A prepared and initialised entry, or an entry without encoder.
  ChannelEntry CreateChannel(std::int32_t channel_id, const EncoderChannelCfg& cfg, EncodedFrameSink* sink,
                             const char* dump_path);
  // Under the lock: the encoder for the entry, or none (logged).
  EncoderPtr MakeEncoder(IFBCGlobalStatus& status);
  void DestroyPreviousSingleChannel();
  // Runs `change` on the channel's encoder; 1 when no channel has the id.
  int ChangeChannel(std::int32_t channel_id, const std::function<int(IFBCEncoder&)>& change);

  EncoderFactory factory_;  // set at construction, never changed
  std::mutex lock_;
  ChannelList channels_;  // guarded by lock_
  GrabInfo latest_grab_;  // guarded by lock_
  std::atomic<IFBCGlobalStatus*> status_{nullptr};
};

}  // namespace Zephorama::GAMESERVER
