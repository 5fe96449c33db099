#pragma once
// One encoder channel: each frame its pacer stretches the latest captured
// picture into the channel's input texture, encodes it with the encoder
// runtime (a session-based encode API loaded from our runtime library) and
// hands the bitstream to the channel's frame sink. Changes asked by other
// threads are recorded and applied by the pacer before the next frame:
// rates and sizes within the maximum in place, a larger size by recreating
// the session. A status report runs once per interval on its own thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GameProxy/FBCObjectEx/CFBCBaseThread.h"
#include "GameProxy/FBCObjectEx/CTextureShader.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderOptions.h"
#include "GameProxy/FBCObjectEx/EncodedFrameSink.h"
#include "GameProxy/FBCObjectEx/EncodedRateGuard.h"
#include "GameProxy/FBCObjectEx/EncoderChannelCfg.h"
#include "GameProxy/FBCObjectEx/EncoderStatistics.h"
#include "GameProxy/FBCObjectEx/GrabInfo.h"
#include "GameProxy/FBCObjectEx/IFBCEncoder.h"
#include "GameProxy/FBCObjectEx/OrderQpCeiling.h"
#include "common/LogPace.h"
#include "common/StoppableWorker.h"
#include "libs/encoder_runtime/EncodeApi.h"
#include "platform/shared_library.h"

namespace Zephorama::platform {
class CpuTexture;
}

namespace Zephorama::GAMESERVER {

class CDesktopMutilpleEncoderObject : public IFBCEncoder {
 public:
  // The H.264 end-of-picture trailer appended to every H.264 frame.
  static constexpr std::uint8_t kH264Trailer[18] = {0x00, 0x00, 0x00, 0x01, 0x1E, 'H',  'S',  'P',  'I',
                                                    'C',  'E',  'N',  'D',  0x00, 0x00, 0x00, 0x01, 0x00};
  // Frames not encoded after a size change (the one that applies it and the next two).
  static constexpr std::int32_t kFramesSkippedAfterResize = 3;
  // A gop of 0 or at least this many frames is an infinite GOP.
  static constexpr std::int32_t kInfiniteGopFrom = 50000;

  explicit CDesktopMutilpleEncoderObject(DesktopEncoderOptions options);
  ~CDesktopMutilpleEncoderObject() override;

  void SetGlobalStatus(IFBCGlobalStatus* status) override { status_ = status; }
  void SetExtraConfig(const char*) override {}
  void SetBitrateControl(int) override {}
  void SetExtension(void*) override {}
  int Init(const GrabInfo* grab, std::int32_t channel_id, const EncoderChannelCfg* cfg,
           EncodedFrameSink* sink) override;
  int EncodeStart(int ignored) override;
  int ModifyBitRate(int kbps, int max_kbps) override;
  int ModifyEncSize(int width, int height) override;
  int ModifyFPS(int fps) override;
  int ModifyQP(const NUX::PROTOCOLS::EncoderQP* min_qp, const NUX::PROTOCOLS::EncoderQP* max_qp) override;
  int GetFps() override;
  int GetCodec() override;
  int PauseEncode() override;
  int IsSupported() override { return 1; }
  int NeedRebuild(const GrabInfo* grab) override;
  void ForceIFrame() override;
  void Release() override { delete this; }

  // One frame (the pacer's callback): 1 when a frame reached the sink.
  int Encode_OneFrame();

 private:
  struct PendingChanges {
    bool size = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool frame_rate = false;
    bool bit_rate = false;
    std::int32_t bitrate_kbps = 0;
    std::int32_t max_bitrate_kbps = 0;
    bool idr = false;
    bool qp = false;
    std::int32_t min_qp_p = 0;
    std::int32_t min_qp_i = 0;
    std::int32_t max_qp_p = 0;
    std::int32_t max_qp_i = 0;
    bool Any() const { return size || frame_rate || bit_rate || qp; }
  };
  enum class ChangeStep { kGoOn, kAbandonFrame };
  // Which per-frame lines (the timing lines and the frame summary) a frame
  // writes: all of them with video saving on, else those of the first 10 s
  // after the first frame (the summary then marked so), then none.
  enum class FrameLines { kNone, kFirstSeconds, kAll };
  // The steady-clock millisecond ticks of the frame in progress: t0 its
  // start, t1 before the stretch, stretched after it, t2 before the encode,
  // t3 when the bitstream lock returned, t4 before the sink. t3, t4 and the
  // type, size and QP stay those of the last frame that got that far.
  struct FrameTiming {
    std::uint32_t t0 = 0;
    std::uint32_t t1 = 0;
    std::uint32_t stretched = 0;
    std::uint32_t t2 = 0;
    std::uint32_t t3 = 0;
    std::uint32_t t4 = 0;
    const char* type_text = "Unkown Frame";
    std::uint32_t size = 0;
    std::uint32_t average_qp = 0;
  };
  // The latency test's SEI of one picture; it lives until the encode returned.
  struct LatencySei {
    std::vector<std::uint8_t> bytes;
    zenc::SeiPayload payload{};
  };

  static int EncodeCallback(void* context);
  // The encoder's input: the stretched texture, or the capture itself
  // when the stretch would only copy it.
  static void ReadInputSurface(void* context, zenc::CpuSurface::UseFn use, void* user);

  std::int32_t LoadEncAPI();
  bool CreateTextures();
  bool private_SetupEncoder();
  bool ValidateParams();
  bool InitEncoderParams();
  void PrintPresetEncodeValues(const zenc::EncodeConfig& config);
  bool AllocateOPBufs();
  bool RegisterInput();
  void DestroySession();
  void private_nvenc_eos();
  bool StartThreads();

  ChangeStep ApplyPendingChanges(PendingChanges& changes);
  void KeepForNextFrame(const PendingChanges& changes);
  void ApplySize(const PendingChanges& changes, bool& recreate);
  void ApplyRates(const PendingChanges& changes);
  bool RateGuardHoldsBack(bool idr_asked);
  void WatchQpCeiling(std::uint32_t frame_qp);
  bool enc_size_change();
  bool private_stretch_surface();
  bool MapInput();
  // 1 or 0 as ProcessOutput answers; nothing when the picture was not encoded.
  std::optional<int> EncodeMapped(bool force_idr, std::uint64_t timestamp_ms);
  // 1 when the frame reached the sink.
  int ProcessOutput(std::uint64_t timestamp_ms);
  void AttachLatencySei(LatencySei& sei);
  void MarkLatencyEncoderEnd();
  void MarkLatencySentToRtc();
  FrameLines FrameLinesNow();
  std::string FrameSummary(std::uint32_t t5) const;
  void LogFrameSummary(const std::string& text);
  bool CopyIntoSink(const std::uint8_t* data, std::uint32_t size, std::uint32_t& used);
  bool RebulidEncoder(const GrabInfo& grab);
  void State_thread(const StopToken& token);
  std::string Tag() const;

  DesktopEncoderOptions options_;
  IFBCGlobalStatus* status_ = nullptr;
  std::int32_t channel_id_ = 0;
  EncoderChannelCfg cfg_;  // sizes, rates and QP guarded by pending_lock_
  GrabInfo grab_;
  std::shared_ptr<platform::CpuTexture> grab_texture_;
  std::shared_ptr<platform::CpuTexture> input_texture_;
  zenc::CpuSurface input_surface_{};
  bool input_is_capture_ = false;
  CTextureShader scaler_;

  std::optional<platform::SharedLibrary> library_;
  std::unique_ptr<zenc::FunctionList> api_;
  zenc::Session session_ = nullptr;
  zenc::EncGuid codec_guid_{};
  zenc::InitializeParams init_params_{};
  zenc::PresetConfig preset_config_{};
  zenc::EncodeConfig config_{};
  zenc::PicParams pic_params_{};
  std::uint32_t input_width_ = 0;
  std::uint32_t input_height_ = 0;
  void* registered_input_ = nullptr;
  void* mapped_input_ = nullptr;
  std::uint32_t mapped_format_ = 0;
  void* bitstream_ = nullptr;
  EncodedFrameSink* sink_ = nullptr;

  std::mutex pending_lock_;
  PendingChanges pending_;  // guarded by pending_lock_
  // Set when a recreation failed: the next recorded change tries again.
  bool rebuild_on_change_ = false;  // guarded by pending_lock_

  std::unique_ptr<CFBCBaseThread> pacer_;
  StoppableWorker report_thread_;
  std::mutex encoder_lock_;
  EncoderStatistics stats_;
  // Both used on the encoding thread only (under encoder_lock_).
  EncodedRateGuard rate_guard_;
  OrderQpCeiling qp_ceiling_;
  // Paces the key-frame line (its own lock).
  LogPace key_frame_lines_;

  bool size_changed_ = false;
  std::int32_t skip_counter_ = 0;
  bool first_frame_ = true;
  FrameTiming timing_;  // guarded by encoder_lock_
  FrameLines frame_lines_ = FrameLines::kNone;  // guarded by encoder_lock_
  // When the first frame began, on the options' clock; guarded by encoder_lock_.
  std::optional<Clock::TimePoint> first_frame_time_;
};

}  // namespace Zephorama::GAMESERVER
