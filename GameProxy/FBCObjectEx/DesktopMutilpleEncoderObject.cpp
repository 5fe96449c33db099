/*
 * Runs one encoder channel: at each pacer tick the capture texture is scaled if needed, encoded by
 * a runtime library loaded at start, and copied into the sink, whose callback takes it further.
 * Encoding, swapping the capture texture and teardown exclude each other through encoder_lock_.
 * The Modify calls and ForceIFrame do not touch the session; they leave their wishes under
 * pending_lock_, and the next tick takes and applies them. Where both locks are held,
 * encoder_lock_ is taken first. A second thread turns the frame statistics into periodic reports.
 */
#include "GameProxy/FBCObjectEx/DesktopMutilpleEncoderObject.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include <json/value.h>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/FramePacerFactory.h"
#include "common/LogLevel.h"
#include "common/BigDataRecords.h"
#include "common/DebugInfoSettings.h"
#include "common/DelayTestInfo.h"
#include "common/LogMessage.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/shared_texture_table.h"
#include "platform/system_paths.h"
#include "protocol_common_old.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kSourceFile = "DesktopMutilpleEncoderObject";
// The failure results of LoadEncAPI are all negative, as Init tests for a value below 0.
constexpr std::int32_t kLoadNoLibrary = -1;
constexpr std::int32_t kLoadNoEntryPoint = -2;
constexpr std::int32_t kLoadRefused = -3;

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// A millisecond tick of the steady clock that wraps like a 32-bit timer;
// differences of two ticks are durations.
std::uint32_t TickMs() { return static_cast<std::uint32_t>(SteadyMs()); }

// The unsigned difference stays right across a wrap: later 5 and earlier 4294967290 give 11. The
// signed result turns negative when the arguments are swapped.
int Ms(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

// The per-frame lines of the first 10 s are logged unless video saving is on.
constexpr std::chrono::seconds kFrameLinesWindow{10};
// The size of FrameSummary's buffer; snprintf cuts a longer line off instead of writing past it.
constexpr std::size_t kSummaryBytes = 1024;

// The latency test's user-data SEI: its UUID, then "client,start" in ASCII.
constexpr std::uint32_t kSeiUserDataUnregistered = 5;
constexpr std::uint8_t kLatencySeiUuid[16] = {0xB6, 0xCF, 0xED, 0x4C, 0x33, 0xD8, 0x37, 0x32,
                                              0x97, 0xF9, 0x37, 0x61, 0x87, 0x11, 0xF0, 0x63};

// Returns string literals, so timing_ can keep the pointer after the frame is done.
const char* FrameTypeText(std::int32_t frame_type) {
  switch (frame_type) {
    case kFrameTypeKey: return "I Frame";
    case kFrameTypeP: return "P Frame";
    default: return "Unkown Frame";
  }
}

// The numbers are printed in the order P, B, intra.
std::string QpText(const zenc::QP& qp) {
  return std::to_string(qp.qpInterP) + "," + std::to_string(qp.qpInterB) + "," + std::to_string(qp.qpIntra);
}

// Both sides must be positive and divide evenly by two, since Main-profile video stores chroma at
// half width and half height: 1920 x 1080 passes, 1919 x 1080 does not.
bool ValidSize(std::int32_t width, std::int32_t height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0;
}

zenc::QP QpOf(const EncoderQPTriple& t) {
  return zenc::QP{static_cast<std::uint32_t>(t.p), static_cast<std::uint32_t>(t.b), static_cast<std::uint32_t>(t.i)};
}

}  // namespace

// Only puts the path together; whether the library is there shows when LoadEncAPI loads it.
std::string DefaultEncoderRuntimePath() {
  return (platform::ExecutableFolder() / zenc::kEncodeRuntimeLibraryName).string();
}

// The guard and the line pacer read the clock from options_, not from the parameter that was moved
// away, so options_ has to be declared before them. A null clock means the system clock for both.
CDesktopMutilpleEncoderObject::CDesktopMutilpleEncoderObject(DesktopEncoderOptions options)
    : options_(std::move(options)),
      rate_guard_(options_.clock != nullptr ? *options_.clock : SystemClock::instance()),
      key_frame_lines_(std::chrono::seconds(1),
                       options_.clock != nullptr ? *options_.clock : SystemClock::instance()) {}

CDesktopMutilpleEncoderObject::~CDesktopMutilpleEncoderObject() {
  // The pacer stops first, so the end-of-stream picture never meets a frame in progress.
  pacer_.reset();
  // Ends the reports before the statistics and options they read are destroyed.
  report_thread_.Stop();
  std::lock_guard<std::mutex> guard(encoder_lock_);
  // The end-of-stream picture needs an open session, so it comes before DestroySession. Both
  // return at once when no session was ever opened, as after an Init that failed early.
  private_nvenc_eos();
  DestroySession();
  scaler_.Release();
}

std::string CDesktopMutilpleEncoderObject::Tag() const { return "[Encoder][" + std::to_string(channel_id_) + "]"; }

// Returns 1 on success and 0 on refusal. The input is checked and stored first, then come the
// runtime, the textures and the session, and last the threads, so that the first tick finds
// everything in place. Whatever a failed Init has already made is left to the destructor. The sink
// is kept as a plain pointer and must live as long as ticks can come.
int CDesktopMutilpleEncoderObject::Init(const GrabInfo* grab, std::int32_t channel_id, const EncoderChannelCfg* cfg,
                                        EncodedFrameSink* sink) {
  channel_id_ = channel_id;
  ZEB_LOG(loglevel::kInfo) << Tag() << ", Prepare Create Encoder Channel,Use DirectX MutilpleEncoder!";
  if (grab == nullptr || grab->shared_handles[0] == 0) {
    ZEB_LOG(loglevel::kError) << Tag() << " SharedHandle == nullptr FAILED!";
    return 0;
  }
  if (grab->width < 1 || grab->height < 1) {
    ZEB_LOG(loglevel::kError) << Tag() << ", SetEncoderChannel FAILED! GrabInfo is null";
    return 0;
  }
  if (cfg == nullptr || sink == nullptr || cfg->fps < 1 || !ValidSize(cfg->width, cfg->height)) {
    ZEB_LOG(loglevel::kError) << Tag() << " SetEncoderChannel FAILED! refused size or frame rate";
    return 0;
  }
  grab_ = *grab;
  cfg_ = *cfg;
  // Zero, negative and very large lengths all mean an endless GOP and are stored as -1, which
  // InitEncoderParams turns into the runtime's infinite length.
  if (cfg_.gop <= 0 || cfg_.gop >= kInfiniteGopFrom) cfg_.gop = -1;
  // The maximum is never below the size itself: 1920 x 1080 with a maximum of 0 gets 1920 x 1080.
  // Later sizes up to the maximum fit the input texture and the running session.
  cfg_.maxWidth = std::max(cfg_.maxWidth, cfg_.width);
  cfg_.maxHeight = std::max(cfg_.maxHeight, cfg_.height);
  sink_ = sink;
  if (cfg_.eEncType == kCodecH264) {
    codec_guid_ = zenc::kCodecH264Guid;
  } else if (cfg_.eEncType == kCodecHevc) {
    codec_guid_ = zenc::kCodecHevcGuid;
  } else {
    ZEB_LOG(loglevel::kError) << Tag() << " eEncType not set FAILED!";
    return 0;
  }
  if (LoadEncAPI() < 0) {
    ZEB_LOG(loglevel::kError) << Tag() << " LoadEncAPI FAILED!";
    return 0;
  }
  if (!CreateTextures() || !scaler_.Init()) {
    ZEB_LOG(loglevel::kError) << Tag() << " CreateD3DObject FAILED!";
    return 0;
  }
  if (!private_SetupEncoder()) return 0;
  // The larger of the two rates, because the maximum may be given as 0 or below the average.
  rate_guard_.SetMaxBitrate(static_cast<std::uint32_t>(std::max(cfg_.maxBitrateKbps, cfg_.bitrateKbps)));
  // The input texture has the maximum size, so the scaler must be told which size the picture
  // takes within it.
  scaler_.SetOutputSize(cfg_.width, cfg_.height);
  if (!StartThreads()) return 0;
  ZEB_LOG(loglevel::kInfo) << Tag() << ", Create Encoder Channel Successed! Need Start Encode";
  return 1;
}

// Loads the library, looks up its creation function and lets that fill the function table.
// library_ stays a member because the table's functions live in the library and are needed until
// the session is closed.
std::int32_t CDesktopMutilpleEncoderObject::LoadEncAPI() {
  library_ = platform::SharedLibrary::Load(options_.runtime_path);
  if (!library_) return kLoadNoLibrary;
  auto create = reinterpret_cast<zenc::CreateInstanceFn>(library_->Symbol(zenc::kCreateInstanceExport));
  if (create == nullptr) return kLoadNoEntryPoint;
  api_ = std::make_unique<zenc::FunctionList>();
  // The runtime receives a zeroed table that carries nothing but its version.
  std::memset(api_.get(), 0, sizeof(zenc::FunctionList));
  api_->version = zenc::kFunctionListVer;
  if (create(api_.get()) != zenc::kEncSuccess) {
    // A refused table is dropped, so the teardown methods can take a non-null api_ as a filled
    // one.
    api_.reset();
    return kLoadRefused;
  }
  return 0;
}

// Opens the grabber's texture by its handle and creates this channel's own input texture at the
// maximum size. Init calls it, and enc_size_change calls it again after the maximum has grown.
bool CDesktopMutilpleEncoderObject::CreateTextures() {
  grab_texture_ = platform::SharedTextureTable::Instance().Open(grab_.shared_handles[0]);
  if (!grab_texture_) {
    ZEB_LOG(loglevel::kError) << "[Encoder] channel:" << channel_id_ << " OpenSharedResource FAILED: "
                              << grab_.shared_handles[0];
    return false;
  }
  input_texture_ = platform::CpuTexture::Create(platform::TextureDesc{static_cast<std::uint32_t>(cfg_.maxWidth),
                                                                      static_cast<std::uint32_t>(cfg_.maxHeight)});
  if (!input_texture_) {
    ZEB_LOG(loglevel::kError) << "[Encoder] channel:" << channel_id_ << " Build Resource FAILED: " << cfg_.maxWidth
                              << "x" << cfg_.maxHeight;
    return false;
  }
  // The surface carries a callback instead of pixels. That lets a frame choose between the capture
  // and the scaled texture without a new registration. It also holds the address of this object,
  // which therefore must not move while a session exists.
  input_surface_ = zenc::CpuSurface{zenc::kCpuSurfaceVer, this, &ReadInputSurface};
  return true;
}

void CDesktopMutilpleEncoderObject::ReadInputSurface(void* context, zenc::CpuSurface::UseFn use, void* user) {
  // Called by the runtime inside nvEncEncodePicture, on the encoding thread.
  const auto& self = *static_cast<const CDesktopMutilpleEncoderObject*>(context);
  // private_stretch_surface has made this choice earlier in the same tick.
  const platform::CpuTexture& texture = self.input_is_capture_ ? *self.grab_texture_ : *self.input_texture_;
  // This is the size of the whole texture, which can be larger than the picture; the picture's own
  // size travels in the picture parameters.
  const platform::TextureDesc desc = texture.Desc();
  texture.Read([&](const std::uint8_t* pixels, std::size_t row_bytes) {
    use(pixels, row_bytes, desc.width, desc.height, user);
  });
}

// Builds a session in a fixed order: open, check codec and preset, initialise, register the input,
// create the output buffer. The later steps need the handle from the first. A failure midway
// leaves the session open with what was made so far, and DestroySession clears it up, called by
// enc_size_change or the destructor.
bool CDesktopMutilpleEncoderObject::private_SetupEncoder() {
  zenc::OpenEncodeSessionExParams open{};
  open.version = zenc::kOpenSessionParamsVer;
  open.deviceType = zenc::kDeviceTypeCpu;
  open.apiVersion = zenc::kApiVersion;
  const zenc::EncStatus status = api_->nvEncOpenEncodeSessionEx(&open, &session_);
  if (session_ == nullptr) {
    ZEB_LOG(loglevel::kError) << Tag() << " nvEncOpenEncodeSessionEx FAILED:" << status;
    return false;
  }
  if (!ValidateParams()) {
    ZEB_LOG(loglevel::kError) << Tag() << " SetupEncoder ValidateParams FAILED!";
    return false;
  }
  if (!InitEncoderParams()) return false;
  const zenc::EncStatus init = api_->nvEncInitializeEncoder(session_, &init_params_);
  if (init != zenc::kEncSuccess) {
    LogBigDataAction(loglevel::kError, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::private_SetupEncoder",
                     "SetupEncoder", Tag() + ",nvEncInitializeEncoder FAILED:" + std::to_string(init));
    return false;
  }
  if (!RegisterInput()) return false;
  if (!AllocateOPBufs()) {
    LogBigDataAction(loglevel::kError, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::private_SetupEncoder",
                     "SetupEncoder", Tag() + " AllocateOPBufs FAILED!");
    return false;
  }
  return true;
}

// Asks the runtime whether it offers the codec, and whether it offers the HQ preset for that
// codec. Each list takes two calls, one for the count and one for the entries. The second call may
// change the count, so the searches stop at the count and not at the end of the vector.
bool CDesktopMutilpleEncoderObject::ValidateParams() {
  std::uint32_t count = 0;
  if (api_->nvEncGetEncodeGUIDCount(session_, &count) != zenc::kEncSuccess || count == 0) return false;
  std::vector<zenc::EncGuid> codecs(count);
  if (api_->nvEncGetEncodeGUIDs(session_, codecs.data(), count, &count) != zenc::kEncSuccess) return false;
  if (std::find(codecs.begin(), codecs.begin() + count, codec_guid_) == codecs.begin() + count) return false;
  if (api_->nvEncGetEncodePresetCount(session_, codec_guid_, &count) != zenc::kEncSuccess || count == 0) return false;
  std::vector<zenc::EncGuid> presets(count);
  if (api_->nvEncGetEncodePresetGUIDs(session_, codec_guid_, presets.data(), count, &count) != zenc::kEncSuccess) {
    return false;
  }
  return std::find(presets.begin(), presets.begin() + count, zenc::kPresetHqGuid) != presets.begin() + count;
}

// Takes the runtime's HQ preset and writes the channel's settings over it, so fields not set here
// keep the preset's values. The results stay in init_params_ and config_, since later changes edit
// them and send them again.
bool CDesktopMutilpleEncoderObject::InitEncoderParams() {
  init_params_ = zenc::InitializeParams{};
  init_params_.version = zenc::kInitializeParamsVer;
  init_params_.encodeGUID = codec_guid_;
  init_params_.presetGUID = zenc::kPresetHqGuid;
  init_params_.encodeWidth = init_params_.darWidth = static_cast<std::uint32_t>(cfg_.width);
  init_params_.encodeHeight = init_params_.darHeight = static_cast<std::uint32_t>(cfg_.height);
  init_params_.frameRateNum = static_cast<std::uint32_t>(cfg_.fps);
  init_params_.frameRateDen = 1;
  init_params_.enablePTD = 1;
  // The session is opened for the maximum size, so that a change of size up to it can be made
  // without a new session.
  init_params_.maxEncodeWidth = static_cast<std::uint32_t>(cfg_.maxWidth);
  init_params_.maxEncodeHeight = static_cast<std::uint32_t>(cfg_.maxHeight);
  preset_config_ = zenc::PresetConfig{};
  preset_config_.version = zenc::kPresetConfigVer;
  preset_config_.presetCfg.version = zenc::kConfigVer;
  const zenc::EncStatus status =
      api_->nvEncGetEncodePresetConfig(session_, codec_guid_, zenc::kPresetHqGuid, &preset_config_);
  if (status != zenc::kEncSuccess) {
    LogBigDataAction(loglevel::kError, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::InitEncoderParams",
                     "SetupEncoder", Tag() + " nvEncGetEncodePresetConfig FAILED:" + std::to_string(status));
    return false;
  }
  // The preset call has filled this copy; the assignments below have to follow it, or the preset
  // would overwrite them.
  config_ = preset_config_.presetCfg;
  config_.version = zenc::kConfigVer;
  config_.profileGUID = cfg_.eEncType == kCodecH264 ? zenc::kH264ProfileMainGuid : zenc::kHevcProfileMainGuid;
  zenc::RcParams& rc = config_.rcParams;
  rc.rateControlMode = zenc::kRcVbr;
  // A QP setting counts as given when both its intra and its P value are non-zero. The B value is
  // not tested and is passed on as it is.
  if (cfg_.initQP.i != 0 && cfg_.initQP.p != 0) {
    rc.initialRCQP = rc.constQP = QpOf(cfg_.initQP);
    rc.enableInitialRCQP = 1;
  }
  if (cfg_.minQP.i != 0 && cfg_.minQP.p != 0) {
    rc.minQP = QpOf(cfg_.minQP);
    rc.enableMinQP = 1;
  }
  // Under rate control the order's ceiling gives way to the codec's own.
  if (cfg_.maxQP.i != 0 && cfg_.maxQP.p != 0 && OrderQpCeiling::HandedOn(rc.rateControlMode)) {
    rc.maxQP = QpOf(cfg_.maxQP);
    rc.enableMaxQP = 1;
  }
  // Recorded even when the runtime does not get the ceiling, so that WatchQpCeiling can tell when
  // a frame goes above it.
  qp_ceiling_.SetOrder(cfg_.maxQP.i, cfg_.maxQP.p);
  rc.enableAQ = cfg_.enableAQ ? 1 : 0;
  // The order's rates are in kbit/s, the runtime's in bit/s. The buffer holds three frames at the
  // average rate: 10000 kbit/s at 60 fps give 10000000 / 60 = 166666 and, times 3, 499998 bits.
  // Init has refused rates below 1 fps, so the division is defined.
  rc.averageBitRate = static_cast<std::uint32_t>(cfg_.bitrateKbps) * 1000;
  rc.maxBitRate = static_cast<std::uint32_t>(cfg_.maxBitrateKbps) * 1000;
  rc.vbvBufferSize = rc.averageBitRate / static_cast<std::uint32_t>(cfg_.fps) * 3;
  // The same length serves as GOP length and IDR period, so an endless GOP brings no periodic IDR
  // frames either.
  const std::uint32_t gop = cfg_.gop > 0 ? static_cast<std::uint32_t>(cfg_.gop) : zenc::kInfiniteGopLength;
  config_.gopLength = gop;
  // A P frame at each step leaves no room for B frames, which would have to wait for a later
  // picture.
  config_.frameIntervalP = 1;
  zenc::CodecConfig& codec =
      cfg_.eEncType == kCodecH264 ? config_.encodeCodecConfig.h264Config : config_.encodeCodecConfig.hevcConfig;
  codec.chromaFormatIDC = 1;
  // These values are written into the stream and tell the decoder how to turn the picture back
  // into colours. They must fit the way the pixels are converted before encoding; a mismatch
  // shifts the colours without any error.
  codec.vui.videoSignalTypePresentFlag = 1;
  codec.vui.videoFullRangeFlag = 0;
  codec.vui.colourDescriptionPresentFlag = 1;
  codec.vui.colourPrimaries = 1;
  codec.vui.transferCharacteristics = 13;
  codec.vui.colourMatrix = 1;
  codec.vui.chromaSampleLocationFlag = 1;
  codec.vui.chromaSampleLocationTop = 1;
  codec.vui.chromaSampleLocationBot = 1;
  codec.idrPeriod = gop;
  codec.enableIntraRefresh = cfg_.enableIntraRefresh ? 1 : 0;
  codec.intraRefreshPeriod = static_cast<std::uint32_t>(cfg_.intraRefreshPeriod);
  codec.intraRefreshCnt = static_cast<std::uint32_t>(cfg_.intraRefreshCnt);
  codec.sliceMode = 0;
  codec.sliceModeData = 0;
  // Repeats the parameter sets in the stream, which ProcessOutput relies on when it announces no
  // separate length for them.
  codec.repeatSPSPPS = 1;
  codec.disableSPSPPS = 0;
  // A pointer to the member, not a copy: what ApplyRates later writes into config_ reaches the
  // reconfigure call through it.
  init_params_.encodeConfig = &config_;
  PrintPresetEncodeValues(config_);
  return true;
}

// One line per value; the codec fields are read through the H.264 view
// whatever the codec, as the configuration is laid out for both alike.
void CDesktopMutilpleEncoderObject::PrintPresetEncodeValues(const zenc::EncodeConfig& config) {
  const zenc::RcParams& rc = config.rcParams;
  const zenc::CodecConfig& codec = config.encodeCodecConfig.h264Config;
  ZEB_LOG(loglevel::kInfo) << Tag() << ",PresetEncode Values:"
                           << "\nprofileGUID:" << config.profileGUID.data1 << "\nversion:" << config.version
                           << "\nframeFieldMode:" << config.frameFieldMode << "\ngopLength:" << config.gopLength
                           << "\naverageBitRate:" << rc.averageBitRate << "\nmaxBitRate" << rc.maxBitRate
                           << "\nconstQP:" << QpText(rc.constQP) << "\nenableAQ:" << rc.enableAQ
                           << "\nenableInitialRCQP:" << rc.enableInitialRCQP << "\nenableMaxQP:" << rc.enableMaxQP
                           << "\nenableMinQP:" << rc.enableMinQP << "\ninitialRCQP:" << QpText(rc.initialRCQP)
                           << "\nmaxQP:" << QpText(rc.maxQP) << "\nminQP:" << QpText(rc.minQP)
                           << "\nrateControlMode:" << rc.rateControlMode << "\nvbvBufferSize:" << rc.vbvBufferSize
                           << "\nvbvInitialDelay:" << rc.vbvInitialDelay << "\nrcParams.version:" << rc.version
                           << "\nchromaFormatIDC:" << codec.chromaFormatIDC << "\ndisableSPSPPS:" << codec.disableSPSPPS
                           << "\nenableConstrainedEncoding:" << codec.enableConstrainedEncoding
                           << "\nenableIntraRefresh:" << codec.enableIntraRefresh << "\nenableLTR:" << codec.enableLTR
                           << "\nenableStereoMVC:" << codec.enableStereoMVC << "\nenableVFR:" << codec.enableVFR
                           << "\nentropyCodingMode:" << codec.entropyCodingMode << "\nfmoMode:" << codec.fmoMode
                           << "\nhierarchicalBFrames:" << codec.hierarchicalBFrames
                           << "\nhierarchicalPFrames:" << codec.hierarchicalPFrames << "\nidrPeriod:" << codec.idrPeriod
                           << "\nintraRefreshPeriod:" << codec.intraRefreshPeriod
                           << "\nintraRefreshCnt:" << codec.intraRefreshCnt << "\nlevel:" << codec.level
                           << "\nltrNumFrames:" << codec.ltrNumFrames << "\nltrTrustMode:" << codec.ltrTrustMode
                           << "\nmaxNumRefFrames:" << codec.maxNumRefFrames
                           << "\nnumTemporalLayers:" << codec.numTemporalLayers
                           << "\nmaxTemporalLayers:" << codec.maxTemporalLayers
                           << "\nrepeatSPSPPS:" << codec.repeatSPSPPS;
}

// Registers the callback surface as the session's input. MapInput maps the returned handle for
// encoding, and a change of size within the running session keeps this registration.
bool CDesktopMutilpleEncoderObject::RegisterInput() {
  zenc::RegisterResource reg{};
  reg.version = zenc::kRegisterResourceVer;
  reg.resourceType = zenc::kInputResourceTypeCpuSurface;
  reg.width = static_cast<std::uint32_t>(cfg_.width);
  reg.height = static_cast<std::uint32_t>(cfg_.height);
  reg.resourceToRegister = &input_surface_;
  reg.bufferUsage = zenc::kBufferUsageInputImage;
  const zenc::EncStatus status = api_->nvEncRegisterResource(session_, &reg);
  if (status != zenc::kEncSuccess) {
    LogBigDataAction(loglevel::kError, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::private_SetupEncoder",
                     "SetupEncoder", Tag() + ",RegisterResource Failure !!! status: " + std::to_string(status));
    return false;
  }
  registered_input_ = reg.registeredResource;
  return true;
}

// One output buffer is enough, because a frame is encoded, copied out and unlocked before the next
// begins, all under encoder_lock_.
bool CDesktopMutilpleEncoderObject::AllocateOPBufs() {
  if (session_ == nullptr) return false;
  input_width_ = static_cast<std::uint32_t>(cfg_.width);
  input_height_ = static_cast<std::uint32_t>(cfg_.height);
  zenc::CreateBitstreamBuffer create{};
  create.version = zenc::kCreateBitstreamBufferVer;
  const zenc::EncStatus status = api_->nvEncCreateBitstreamBuffer(session_, &create);
  if (status != zenc::kEncSuccess) {
    ZEB_LOG(loglevel::kError) << Tag() << " nvEncCreateBitstreamBuffer FAILED:" << status;
    return false;
  }
  bitstream_ = create.bitstreamBuffer;
  return true;
}

// Takes the session apart in reverse order of its set-up, as the other handles need the session
// still open. The null tests let it clear up a half-built session, and the cleared handles turn a
// second call into a no-op. The function table stays for a new session.
void CDesktopMutilpleEncoderObject::DestroySession() {
  if (api_ == nullptr || session_ == nullptr) return;
  if (bitstream_ != nullptr) api_->nvEncDestroyBitstreamBuffer(session_, bitstream_);
  if (mapped_input_ != nullptr) api_->nvEncUnmapInputResource(session_, mapped_input_);
  if (registered_input_ != nullptr) api_->nvEncUnregisterResource(session_, registered_input_);
  api_->nvEncDestroyEncoder(session_);
  bitstream_ = mapped_input_ = registered_input_ = nullptr;
  session_ = nullptr;
}

// Sends a picture without input that marks the end of the stream. A failure is only logged,
// because both callers destroy the session right afterwards.
void CDesktopMutilpleEncoderObject::private_nvenc_eos() {
  if (api_ == nullptr || session_ == nullptr) return;
  zenc::PicParams eos{};
  eos.version = zenc::kPicParamsVer;
  eos.encodePicFlags = zenc::kPicFlagEos;
  const zenc::EncStatus status = api_->nvEncEncodePicture(session_, &eos);
  if (status != zenc::kEncSuccess) {
    ZEB_LOG(loglevel::kError) << Tag() << ", private_nvenc_eos EndEncode FAILED:" << status;
  }
}

// The pacer starts asleep, and EncodeStart sets it going. The report thread follows only when the
// pacer could be started, and a result of 0 from the pacer means it could not.
bool CDesktopMutilpleEncoderObject::StartThreads() {
  pacer_ = MakeFramePacer(options_.optimised_pacing, static_cast<std::uint32_t>(channel_id_), options_.pacer_timing);
  pacer_->SetFps(cfg_.fps);
  if (pacer_->StartSleepMode(this, &EncodeCallback) == 0) {
    ZEB_LOG(loglevel::kError) << "[Encoder] create encoder thread error";
    return false;
  }
  report_thread_.Start([this](const StopToken& token) { State_thread(token); });
  return true;
}

// The pacer hands back the object it was given in StartSleepMode.
int CDesktopMutilpleEncoderObject::EncodeCallback(void* context) {
  return static_cast<CDesktopMutilpleEncoderObject*>(context)->Encode_OneFrame();
}

// The argument is not used. Without a pacer the call does nothing and returns 1.
int CDesktopMutilpleEncoderObject::EncodeStart(int) {
  if (!pacer_) return 1;
  ZEB_LOG(loglevel::kInfo) << Tag() << ", Encode Start";
  // A key frame is what a paused stream needs to go on. The core resumes a
  // running channel with every key-frame request; forcing one here as well
  // would bypass the core's per-channel interval between key frames.
  if (pacer_->IsRunning() == 0) ForceIFrame();
  return pacer_->Resume();
}

// Changes ordered while the channel is paused stay recorded and are applied by the first tick
// after it resumes.
int CDesktopMutilpleEncoderObject::PauseEncode() {
  if (!pacer_) return 1;
  ZEB_LOG(loglevel::kInfo) << Tag() << ", Pause Encode";
  return pacer_->Pause();
}

// Leaves a wish for the next tick; several calls before that tick yield one key frame.
void CDesktopMutilpleEncoderObject::ForceIFrame() {
  ZEB_LOG(loglevel::kInfo) << Tag() << ", Force Get I Frame";
  std::lock_guard<std::mutex> guard(pending_lock_);
  pending_.idr = true;
}

int CDesktopMutilpleEncoderObject::GetFps() {
  // ModifyFPS changes the rate under this lock while other threads may ask for it.
  std::lock_guard<std::mutex> guard(pending_lock_);
  return cfg_.fps;
}

// Needs no lock, as the codec is set by Init and stays the same afterwards.
int CDesktopMutilpleEncoderObject::GetCodec() { return cfg_.eEncType; }

// Records new rates for the next tick; 0 leaves a rate as it is and a negative value refuses the
// whole call. With 8000 and 12000 in force, a call with 10000 and 0 records 10000 as the average
// and lets the maximum stay 12000.
int CDesktopMutilpleEncoderObject::ModifyBitRate(int kbps, int max_kbps) {
  if (kbps < 0 || max_kbps < 0) {
    ZEB_LOG(loglevel::kError) << Tag() << ", ModifyBitRate refused " << kbps << " / " << max_kbps << " kbps";
    return 0;
  }
  // The current rates are compared under this lock because ApplyRates writes them while holding
  // it.
  std::lock_guard<std::mutex> guard(pending_lock_);
  if (kbps != 0 && kbps != cfg_.bitrateKbps) {
    ZEB_LOG(loglevel::kInfo) << Tag() << ", ModifyBitRate = " << kbps << " kbps";
    pending_.bitrate_kbps = kbps;
    pending_.bit_rate = true;
  }
  if (max_kbps != 0 && max_kbps != cfg_.maxBitrateKbps) {
    ZEB_LOG(loglevel::kInfo) << Tag() << ", ModifyMaxBitRate = " << max_kbps << " kbps";
    pending_.max_bitrate_kbps = max_kbps;
    pending_.bit_rate = true;
  }
  return 1;
}

int CDesktopMutilpleEncoderObject::ModifyEncSize(int width, int height) {
  if (!ValidSize(width, height)) {
    ZEB_LOG(loglevel::kError) << Tag() << ", ModifyEncSize refused " << width << " x " << height;
    return 0;
  }
  std::lock_guard<std::mutex> guard(pending_lock_);
  if (width == cfg_.width && height == cfg_.height) {
    pending_.size = false;  // a change back to the current size cancels a pending one
    return 1;
  }
  ZEB_LOG(loglevel::kInfo) << Tag() << ", ModifyEncSize, newSize = " << width << " x " << height;
  // A later size overwrites an earlier one that is still waiting, so several resizes between two
  // ticks cost one change of the encoder.
  pending_.width = width;
  pending_.height = height;
  pending_.size = true;
  return 1;
}

int CDesktopMutilpleEncoderObject::ModifyFPS(int fps) {
  if (fps < 1) {
    ZEB_LOG(loglevel::kError) << Tag() << ", ModifyFPS refused fps:" << fps;
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(pending_lock_);
    if (!pacer_ || fps == cfg_.fps) return 1;
    ZEB_LOG(loglevel::kInfo) << Tag() << ", ModifyFPS,fps change:" << cfg_.fps << " -> " << fps;
    // The new rate is in force at once for GetFps and the pacer; the flag makes the next tick pass
    // it on to the session.
    cfg_.fps = fps;
    pending_.frame_rate = true;
  }
  // Called after pending_lock_ is released, because the pacer's own thread takes that lock in
  // Encode_OneFrame.
  return pacer_->SetFps(fps);
}

// Compares and records the intra and P values; the B values of an order are not looked at. The
// four limits are replaced together, and an order equal to the limits in force is dropped.
int CDesktopMutilpleEncoderObject::ModifyQP(const NUX::PROTOCOLS::EncoderQP* min_qp,
                                            const NUX::PROTOCOLS::EncoderQP* max_qp) {
  if (min_qp == nullptr || max_qp == nullptr) return 0;
  std::lock_guard<std::mutex> guard(pending_lock_);
  if (min_qp->qp_intra() == cfg_.minQP.i && min_qp->qp_inter_p() == cfg_.minQP.p &&
      max_qp->qp_intra() == cfg_.maxQP.i && max_qp->qp_inter_p() == cfg_.maxQP.p) {
    return 1;
  }
  pending_.min_qp_i = min_qp->qp_intra();
  pending_.min_qp_p = min_qp->qp_inter_p();
  pending_.max_qp_i = max_qp->qp_intra();
  pending_.max_qp_p = max_qp->qp_inter_p();
  pending_.qp = true;
  ZEB_LOG(loglevel::kInfo) << Tag() << ", ModifyQP , minQP = {" << pending_.min_qp_i << " , " << pending_.min_qp_p
                           << " } maxQP =  { " << pending_.max_qp_i << ", " << pending_.max_qp_p << " } ";
  return 1;
}

// One pacer tick: apply the waiting changes, ask the rate guard, scale, map, encode and deliver.
// Returns 1 when a frame reached the sink and 0 when the tick ended without one, whatever the
// reason.
int CDesktopMutilpleEncoderObject::Encode_OneFrame() {
  // Taken before the lock, so time spent waiting for a rebuild shows up in the summary's prepare
  // time.
  const std::uint32_t t0 = TickMs();
  std::lock_guard<std::mutex> guard(encoder_lock_);
  timing_.t0 = t0;
  frame_lines_ = FrameLinesNow();
  const bool timing_lines = frame_lines_ != FrameLines::kNone;
  const std::uint64_t timestamp = SteadyMs();
  PendingChanges changes;
  {
    std::lock_guard<std::mutex> pending_guard(pending_lock_);
    // Without a session a tick goes on only if an earlier recreation failed, as a new change may
    // then bring the session back.
    if (session_ == nullptr && !rebuild_on_change_) return 0;
    // Wishes are taken and cleared in one step, so one that arrives later waits for the next tick.
    // The lock is kept while they are applied, since that rewrites the settings the Modify calls
    // compare against.
    changes = std::exchange(pending_, PendingChanges{});
    if (ApplyPendingChanges(changes) == ChangeStep::kAbandonFrame) return 0;
  }
  if (session_ == nullptr) return 0;
  if (registered_input_ == nullptr) {
    ZEB_LOG(loglevel::kError) << Tag() << ", Encode_OneFrame hRegisteredHandle= nullptr FAILED!";
    return 0;
  }
  // Asked after the changes, so that a new maximum rate already counts, and before the scaling, so
  // that a skipped frame costs no work on pixels.
  if (RateGuardHoldsBack(changes.idr)) return 0;
  bool force_idr = false;
  if (first_frame_) {
    ZEB_LOG(loglevel::kInfo) << Tag() << ", first frame , force I Frame....";
    first_frame_ = false;
    force_idr = true;
  }
  if (changes.idr) {
    ZEB_LOG(loglevel::kInfo) << Tag() << ", Encoder I Frame";
    force_idr = true;
  }
  timing_.t1 = TickMs();
  if (timing_lines) ZEB_LOG(loglevel::kInfo) << "[x] part1: pre scale, time =  " << Ms(timing_.t1, t0);
  scaler_.SetTimingLines(timing_lines);
  private_stretch_surface();
  timing_.stretched = TickMs();
  if (timing_lines) ZEB_LOG(loglevel::kInfo) << "[x] part2: stretch, time = " << Ms(timing_.stretched, timing_.t1);
  if (!MapInput()) return 0;
  // After a resize the next few pictures are prepared but not encoded. A further resize during
  // that time starts the count again.
  if (size_changed_) {
    size_changed_ = false;
    skip_counter_ = kFramesSkippedAfterResize;
  }
  if (skip_counter_ > 0) {
    --skip_counter_;
    return 0;
  }
  // An empty result means the runtime refused the picture, which then enters no statistics; 0
  // means it was encoded but its output did not reach the sink.
  const std::optional<int> delivered = EncodeMapped(force_idr, timestamp);
  if (!delivered) return 0;
  // The guard measures what goes out, so bytes that were not delivered do not count against the
  // rate.
  if (*delivered == 1) {
    rate_guard_.AddFrame(timing_.size);
    WatchQpCeiling(timing_.average_qp);
  }
  // Every encoded picture counts, delivered or not; one whose output failed
  // counts with the size and QP of the last delivered frame.
  const std::uint32_t t5 = TickMs();
  if (timing_lines) {
    ZEB_LOG(loglevel::kInfo) << "[x] part4: encoder time, time = " << Ms(t5, timing_.t2);
    LogFrameSummary(FrameSummary(t5));
  }
  stats_.AddFrame(static_cast<std::uint32_t>(Ms(timing_.t3, timing_.t2)), timing_.size, timing_.average_qp,
                  static_cast<std::uint32_t>(cfg_.width), static_cast<std::uint32_t>(cfg_.height));
  return *delivered;
}

// The stages follow each other without gaps, so they add up to the total. Ticks t0 to t5 of 100,
// 101, 103, 109, 110 and 112 give prepare 1, scale 2, encode 6, copy 1 and send 2, together 12 ms.
std::string CDesktopMutilpleEncoderObject::FrameSummary(std::uint32_t t5) const {
  char text[kSummaryBytes];
  std::snprintf(text, sizeof(text),
                "[Encoder][%d] encoderToatalTime: %.2d ms ( prepare: %.2d ms , scale: %.2d ms , encodeDelay: %.2d ms, "
                "memcpy: %.2d ms , send: %.2d ms ,resolution: %dx%d, frameType = %s, frameSize: %d Byte)",
                channel_id_, Ms(t5, timing_.t0), Ms(timing_.t1, timing_.t0), Ms(timing_.t2, timing_.t1),
                Ms(timing_.t3, timing_.t2), Ms(timing_.t4, timing_.t3), Ms(t5, timing_.t4), cfg_.width, cfg_.height,
                timing_.type_text, static_cast<int>(timing_.size));
  return text;
}

// Decided once at the start of each frame, so that a frame writes all of
// its lines or none. The window is on the options' clock; a clock set back
// ends it (it must not open the window again for as long as it went back).
CDesktopMutilpleEncoderObject::FrameLines CDesktopMutilpleEncoderObject::FrameLinesNow() {
  const Clock::TimePoint now = (options_.clock != nullptr ? *options_.clock : SystemClock::instance()).now();
  // Set even while video saving is on, so switching that off later does not start a new 10 s
  // window.
  if (!first_frame_time_) first_frame_time_ = now;
  if (DebugInfoSettings::instance().save_video() != 0) return FrameLines::kAll;
  const Clock::TimePoint::duration since_first = now - *first_frame_time_;
  const bool in_window = since_first >= Clock::TimePoint::duration::zero() && since_first < kFrameLinesWindow;
  return in_window ? FrameLines::kFirstSeconds : FrameLines::kNone;
}

// With video saving on every summary is logged; otherwise only those of the
// first 10 s, marked as such.
void CDesktopMutilpleEncoderObject::LogFrameSummary(const std::string& text) {
  if (frame_lines_ == FrameLines::kAll) {
    ZEB_LOG(loglevel::kInfo) << text;
  } else if (frame_lines_ == FrameLines::kFirstSeconds) {
    ZEB_LOG(loglevel::kInfo) << text << "(Only the first 10s)";
  }
}

CDesktopMutilpleEncoderObject::ChangeStep CDesktopMutilpleEncoderObject::ApplyPendingChanges(
    PendingChanges& changes) {
  // The caller holds both locks. Rates, QP limits and sizes within the maximum go to the running
  // session; a size beyond the maximum, or a missing session, needs a new one. With a maximum of
  // 1920 x 1080, a change to 1280 x 720 reconfigures and one to 2560 x 1440 recreates.
  const bool rebuild = session_ == nullptr;
  if (!changes.Any()) {
    // Nothing new: a channel without a session waits for the next change.
    if (rebuild) KeepForNextFrame(changes);
    return rebuild ? ChangeStep::kAbandonFrame : ChangeStep::kGoOn;
  }
  bool recreate = rebuild;
  // Both steps update cfg_ as well as the runtime's structures. A reconfiguration sends the
  // structures, but a recreation builds them afresh from cfg_, so a setting missing there would be
  // lost with the old session.
  ApplySize(changes, recreate);
  ApplyRates(changes);
  if (recreate) {
    ZEB_LOG(loglevel::kInfo) << "ReconfigEncoder" << Tag()
                             << ", Recreate Encoder! Please contact the administrator,the maxEncoderSize may be error";
    if (!enc_size_change()) {
      ZEB_LOG(loglevel::kError) << "ReconfigEncoder" << Tag()
                                << ", Reconfig Encode Params. ---> FAILED! the channel is rebuilt at the next change";
      // The new values are already in cfg_, so whichever change comes next retries with them.
      rebuild_on_change_ = true;
      return ChangeStep::kAbandonFrame;
    }
    rebuild_on_change_ = false;
    size_changed_ = true;
  } else {
    zenc::ReconfigureParams params{};
    params.version = zenc::kReconfigureParamsVer;
    params.reInitEncodeParams = init_params_;
    // A new picture size comes with new parameter sets, which a decoder can take up only at an IDR
    // picture. Changes of rate or QP leave the references intact and need none.
    params.forceIDR = changes.size ? 1 : 0;
    if (api_->nvEncReconfigureEncoder(session_, &params) != zenc::kEncSuccess) {
      ZEB_LOG(loglevel::kInfo) << "ReconfigEncoder" << Tag() << ", Reconfig Encode Params. ---> FAILED!";
      // Puts the changes back so that the next tick tries again; applying the same values twice
      // gives the same settings.
      KeepForNextFrame(changes);
      return ChangeStep::kAbandonFrame;
    }
    // The picture handed in now has the new encode size.
    input_width_ = static_cast<std::uint32_t>(cfg_.width);
    input_height_ = static_cast<std::uint32_t>(cfg_.height);
    if (changes.size) size_changed_ = true;
  }
  ZEB_LOG(loglevel::kInfo) << "ReconfigEncoder" << Tag() << ", Reconfig Encode Params. ---> SUCCESS";
  return ChangeStep::kGoOn;
}

// Called with pending_lock_ held. Merges per kind, so that a size put back does not disturb a
// newer bit rate, and the other way round.
void CDesktopMutilpleEncoderObject::KeepForNextFrame(const PendingChanges& changes) {
  // A newer change of the same kind recorded meanwhile wins.
  if (changes.size && !pending_.size) {
    pending_.size = true;
    pending_.width = changes.width;
    pending_.height = changes.height;
  }
  if (changes.bit_rate && !pending_.bit_rate) {
    pending_.bit_rate = true;
    pending_.bitrate_kbps = changes.bitrate_kbps;
    pending_.max_bitrate_kbps = changes.max_bitrate_kbps;
  }
  if (changes.qp && !pending_.qp) {
    pending_.qp = true;
    pending_.min_qp_i = changes.min_qp_i;
    pending_.min_qp_p = changes.min_qp_p;
    pending_.max_qp_i = changes.max_qp_i;
    pending_.max_qp_p = changes.max_qp_p;
  }
  // These two carry no values to choose between: the frame rate itself is already in cfg_, and a
  // key frame is either wanted or not.
  pending_.frame_rate = pending_.frame_rate || changes.frame_rate;
  pending_.idr = pending_.idr || changes.idr;
}

void CDesktopMutilpleEncoderObject::ApplySize(const PendingChanges& changes, bool& recreate) {
  if (!changes.size) return;
  ZEB_LOG(loglevel::kInfo) << "ReconfigSize" << Tag() << ", ReconfigSize ,width:" << cfg_.width << " -> "
                           << changes.width << " height:" << cfg_.height << " -> " << changes.height;
  // The maximum only grows, side by side. With 1920 x 1080 as maximum, turning the picture to 1080
  // x 1920 exceeds the height, so the maximum becomes 1920 x 1920 and a new session is needed;
  // turning it back then is not.
  if (changes.width > cfg_.maxWidth || changes.height > cfg_.maxHeight) {
    recreate = true;
    cfg_.maxWidth = std::max(cfg_.maxWidth, changes.width);
    cfg_.maxHeight = std::max(cfg_.maxHeight, changes.height);
  }
  cfg_.width = changes.width;
  cfg_.height = changes.height;
  init_params_.maxEncodeWidth = std::max(init_params_.maxEncodeWidth, static_cast<std::uint32_t>(cfg_.maxWidth));
  init_params_.maxEncodeHeight = std::max(init_params_.maxEncodeHeight, static_cast<std::uint32_t>(cfg_.maxHeight));
  init_params_.encodeWidth = init_params_.darWidth = static_cast<std::uint32_t>(cfg_.width);
  init_params_.encodeHeight = init_params_.darHeight = static_cast<std::uint32_t>(cfg_.height);
  // From this tick on the scaler has to fill the new size, as the picture handed to the encoder is
  // declared with it.
  scaler_.SetOutputSize(cfg_.width, cfg_.height);
}

// Carries the recorded rates and limits into cfg_ and the runtime's structures. It sends nothing
// itself; ApplyPendingChanges does that afterwards.
void CDesktopMutilpleEncoderObject::ApplyRates(const PendingChanges& changes) {
  zenc::RcParams& rc = config_.rcParams;
  if (changes.bit_rate) {
    // A recorded rate of 0 means this one was not part of the change.
    if (changes.bitrate_kbps != 0) {
      Json::Value report(Json::objectValue);
      report["index"] = "reconfig";
      report["reconfig_bitrate"] = changes.bitrate_kbps;
      ReportBigDataJson(loglevel::kInfo, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::Encode_OneFrame",
                        report);
      cfg_.bitrateKbps = changes.bitrate_kbps;
    }
    if (changes.max_bitrate_kbps != 0) {
      ZEB_LOG(loglevel::kInfo) << "ReconfigMaxBitrate" << Tag() << ", ReconfigMaxBitrate " << cfg_.maxBitrateKbps
                               << " -> " << changes.max_bitrate_kbps;
      cfg_.maxBitrateKbps = changes.max_bitrate_kbps;
    }
    // Both rates and the buffer are worked out again from cfg_, whichever of them changed: 6000
    // kbit/s at 30 fps give 6000000 / 30 * 3 = 600000 bits.
    rc.averageBitRate = static_cast<std::uint32_t>(cfg_.bitrateKbps) * 1000;
    rc.maxBitRate = static_cast<std::uint32_t>(cfg_.maxBitrateKbps) * 1000;
    rc.vbvBufferSize = rc.averageBitRate / static_cast<std::uint32_t>(cfg_.fps) * 3;
    rate_guard_.SetMaxBitrate(static_cast<std::uint32_t>(std::max(cfg_.maxBitrateKbps, cfg_.bitrateKbps)));
  }
  if (changes.frame_rate) {
    ZEB_LOG(loglevel::kInfo) << "ReconfigFPS" << Tag() << ", ReconfigFPS " << cfg_.fps;
    // ModifyFPS has already stored the new rate in cfg_, so the change itself brings only the
    // flag.
    init_params_.frameRateNum = static_cast<std::uint32_t>(cfg_.fps);
    init_params_.frameRateDen = 1;
  }
  if (changes.qp) {
    cfg_.minQP.i = changes.min_qp_i;
    cfg_.minQP.p = changes.min_qp_p;
    cfg_.maxQP.i = changes.max_qp_i;
    cfg_.maxQP.p = changes.max_qp_p;
    rc.minQP.qpIntra = static_cast<std::uint32_t>(changes.min_qp_i);
    rc.minQP.qpInterP = static_cast<std::uint32_t>(changes.min_qp_p);
    // A ceiling that gives way is not handed on: changing it must not
    // reopen the codec.
    if (rc.enableMaxQP != 0) {
      rc.maxQP.qpIntra = static_cast<std::uint32_t>(changes.max_qp_i);
      rc.maxQP.qpInterP = static_cast<std::uint32_t>(changes.max_qp_p);
    }
    qp_ceiling_.SetOrder(changes.max_qp_i, changes.max_qp_p);
    ZEB_LOG(loglevel::kInfo) << "ReconfigQP" << Tag() << ", ReconfigQP ,minQP = {" << changes.min_qp_i << " , "
                             << changes.min_qp_p << " },maxQP = {" << changes.max_qp_i << " , " << changes.max_qp_p
                             << " }";
  }
}

// Decides whether this tick is dropped because too much was sent lately. The warning is written
// only when the guard supplies a count of skipped frames, which keeps it from appearing for each
// one.
bool CDesktopMutilpleEncoderObject::RateGuardHoldsBack(bool idr_asked) {
  const EncodedRateGuard::Verdict verdict = rate_guard_.BeforeFrame();
  if (!verdict.skip) return false;
  if (verdict.log_skipped) {
    ZEB_LOG(loglevel::kWarning) << Tag() << ", encoded " << verdict.last_second_kbits
                                << " kbit in the last second, over 1.5 x the maximum of " << rate_guard_.MaxBitrate()
                                << " kbit/s: frames skipped until it is back within (" << *verdict.log_skipped
                                << " skipped)";
  }
  // A key frame asked for goes out with the next frame encoded.
  if (idr_asked) {
    // Encode_OneFrame has let go of this lock by now, so taking it again cannot deadlock.
    std::lock_guard<std::mutex> guard(pending_lock_);
    pending_.idr = true;
  }
  return true;
}

// Compares the average QP of a delivered frame with the order's ceiling; this informs the log and
// changes nothing in the encoder.
void CDesktopMutilpleEncoderObject::WatchQpCeiling(std::uint32_t frame_qp) {
  if (!qp_ceiling_.FirstGiveWay(frame_qp)) return;
  ZEB_LOG(loglevel::kInfo) << Tag() << ", frame QP " << frame_qp << " above the order's maxQP "
                           << qp_ceiling_.Ceiling() << ": the ceiling gives way to the rate control (logged once)";
}

// Replaces the session by one built from cfg_, with both locks held by the tick that asked for it.
// The old session is finished and destroyed before the new one is opened.
bool CDesktopMutilpleEncoderObject::enc_size_change() {
  private_nvenc_eos();
  DestroySession();
  // Without both textures every later frame would fail: a failed rebuild of
  // them fails the recreation too.
  if (!CreateTextures() || !private_SetupEncoder()) {
    ZEB_LOG(loglevel::kError) << Tag() << ", enc_size_change  private_SetupEncoder FAILED!";
    // Removes a half-built session as well. A null session_ is what makes the following ticks wait
    // for the next change.
    DestroySession();
    return false;
  }
  input_width_ = static_cast<std::uint32_t>(cfg_.width);
  input_height_ = static_cast<std::uint32_t>(cfg_.height);
  return true;
}

// Prepares the encoder's input for this tick. The flag set here is read by ReadInputSurface during
// the encode call, so this has to run before it.
bool CDesktopMutilpleEncoderObject::private_stretch_surface() {
  // At the capture's own size the stretch is an exact copy: the encoder
  // reads the capture instead (under its lock, only while converting).
  input_is_capture_ = grab_texture_ && input_texture_ && scaler_.DrawIsPlainCopy(*input_texture_, *grab_texture_);
  if (input_is_capture_) return true;
  if (!scaler_.Draw(input_texture_.get(), grab_texture_.get())) {
    ZEB_LOG(loglevel::kError) << Tag() << ",private_stretch_surface Draw FAILED!";
    return false;
  }
  // A GPU's context would be flushed here; the CPU stretch is done.
  if (frame_lines_ != FrameLines::kNone) ZEB_LOG(loglevel::kInfo) << "[x] S end = " << 0;
  return true;
}

bool CDesktopMutilpleEncoderObject::MapInput() {
  // A tick that stopped after mapping, for instance one skipped after a resize, leaves the input
  // mapped. It is used again here instead of being mapped twice; ProcessOutput unmaps it after an
  // encode.
  if (mapped_input_ != nullptr) return true;
  zenc::MapInputResource map{};
  map.version = zenc::kMapInputResourceVer;
  map.registeredResource = registered_input_;
  const zenc::EncStatus status = api_->nvEncMapInputResource(session_, &map);
  if (status != zenc::kEncSuccess) {
    ZEB_LOG(loglevel::kError) << Tag() << ", nvEncMapInputResource  FAILED:" << status;
    return false;
  }
  mapped_input_ = map.mappedResource;
  mapped_format_ = map.mappedBufferFmt;
  return true;
}

// Describes the picture from scratch, so no flag or SEI of the previous one is carried over, and
// hands it to the runtime. Returns nothing if the runtime refuses it, otherwise the result of
// ProcessOutput.
std::optional<int> CDesktopMutilpleEncoderObject::EncodeMapped(bool force_idr, std::uint64_t timestamp_ms) {
  pic_params_ = zenc::PicParams{};
  pic_params_.version = zenc::kPicParamsVer;
  pic_params_.inputWidth = input_width_;
  pic_params_.inputHeight = input_height_;
  pic_params_.inputBuffer = mapped_input_;
  pic_params_.bufferFmt = mapped_format_;
  pic_params_.outputBitstream = bitstream_;
  pic_params_.pictureStruct = zenc::kPicStructFrame;
  // The parameter sets go out with a forced key frame, so that a decoder can start at it.
  if (force_idr) {
    pic_params_.encodePicFlags = zenc::kPicFlagForceIntra | zenc::kPicFlagForceIdr | zenc::kPicFlagOutputSpsPps;
  }
  // The picture parameters point into this object, so it has to stay alive until the encode call
  // has returned.
  LatencySei sei;
  AttachLatencySei(sei);
  // Taken right before the call, so preparing the SEI does not count as encode time.
  timing_.t2 = TickMs();
  if (frame_lines_ != FrameLines::kNone) {
    ZEB_LOG(loglevel::kInfo) << "[x] part3: pre encode, time = " << Ms(timing_.t2, timing_.stretched);
  }
  const zenc::EncStatus status = api_->nvEncEncodePicture(session_, &pic_params_);
  if (status != zenc::kEncSuccess) {
    LogBigDataAction(loglevel::kError, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::Encode_OneFrame",
                     "Encode_OneFrame", Tag() + ", nvEncEncodePicture FAILED:" + std::to_string(status));
    return std::nullopt;
  }
  return ProcessOutput(timestamp_ms);
}

// A latency-tested input reached the injection library: the next picture
// carries the player's time stamp and the encoder's start in a user-data SEI.
void CDesktopMutilpleEncoderObject::AttachLatencySei(LatencySei& sei) {
  DelayTestInfo& test = DelayTestInfo::Instance();
  const std::uint64_t sent_to_driver = test.sent_to_driver_timestamp.load();
  // Without a running test or a stamped input the picture keeps the SEI-free parameters it was
  // given.
  if (!test.enabled.load() || sent_to_driver == 0) return;
  const std::uint64_t start = DelayTestInfo::NowMs();
  // Also the sign for MarkLatencyEncoderEnd that a measurement is under way; it does nothing while
  // this is 0.
  test.start_encoder_timestamp = start;
  ZEB_LOG(loglevel::kInfo) << "[DELAY] start encoder timestamp = " << start;
  ZEB_LOG(loglevel::kInfo) << "[DELAY] start encoder - send to sys = "
                           << static_cast<std::int64_t>(start - sent_to_driver);
  const std::string text = std::to_string(test.client_timestamp.load()) + "," + std::to_string(start);
  // The payload is the 16 bytes of the UUID and then the text: client stamp 1000 and start 1025
  // make "1000,1025", so 16 + 9 = 25 bytes. Size and address are taken after both insertions,
  // since growing the vector can move its bytes.
  sei.bytes.assign(std::begin(kLatencySeiUuid), std::end(kLatencySeiUuid));
  sei.bytes.insert(sei.bytes.end(), text.begin(), text.end());
  sei.payload.payloadSize = static_cast<std::uint32_t>(sei.bytes.size());
  sei.payload.payloadType = kSeiUserDataUnregistered;
  sei.payload.payload = sei.bytes.data();
  pic_params_.seiPayloadArrayCnt = 1;
  pic_params_.seiPayloadArray = &sei.payload;
}

// Fetches the encoded bytes and passes them on: unmap the input, lock the output, copy, unlock,
// then tell the sink. Returns 1 once the frame has been announced and 0 if a step before that
// failed.
int CDesktopMutilpleEncoderObject::ProcessOutput(std::uint64_t timestamp_ms) {
  if (mapped_input_ != nullptr) {
    const zenc::EncStatus status = api_->nvEncUnmapInputResource(session_, mapped_input_);
    // Forgotten whatever the status says, so that a failed unmapping is not tried again and the
    // next tick maps anew.
    mapped_input_ = nullptr;
    if (status != zenc::kEncSuccess) {
      // The attempt ends here: its encode time is not an earlier frame's.
      timing_.t3 = TickMs();
      ZEB_LOG(loglevel::kError) << Tag() << ", nvEncUnmapInputResource failed:" << status;
      return 0;
    }
  }
  zenc::LockBitstream lock{};
  lock.version = zenc::kLockBitstreamVer;
  lock.outputBitstream = bitstream_;
  const zenc::EncStatus locked = api_->nvEncLockBitstream(session_, &lock);
  timing_.t3 = TickMs();
  MarkLatencyEncoderEnd();
  if (locked != zenc::kEncSuccess) {
    ZEB_LOG(loglevel::kError) << Tag() << ", nvEncLockBitstream failed:" << locked;
    return 0;
  }
  // P pictures and both kinds of intra picture get their own type; anything else the runtime may
  // report keeps this one.
  std::int32_t frame_type = kFrameTypeOther;
  if (lock.pictureType == zenc::kPicTypeP) {
    frame_type = kFrameTypeP;
  } else if (lock.pictureType == zenc::kPicTypeI || lock.pictureType == zenc::kPicTypeIdr) {
    frame_type = kFrameTypeKey;
    // A short GOP makes this a line per frame: paced.
    if (const std::optional<std::uint64_t> key_frames = key_frame_lines_.Admit()) {
      if (*key_frames == 1) {
        ZEB_LOG(loglevel::kInfo) << Tag() << ",current frame is I frame";
      } else {
        ZEB_LOG(loglevel::kInfo) << Tag() << ",current frame is I frame (" << *key_frames
                                 << " key frames since the last line)";
      }
    }
  }
  std::uint32_t used = 0;
  // The runtime's pointer is good only while the buffer is locked, so the bytes are copied first.
  // Whether the copy worked is tested after the unlock, so a dropped frame does not leave the
  // buffer locked for the next.
  const bool copied =
      CopyIntoSink(static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes, used);
  const zenc::EncStatus unlocked = api_->nvEncUnlockBitstream(session_, bitstream_);
  if (unlocked != zenc::kEncSuccess) {
    ZEB_LOG(loglevel::kError) << Tag() << ",nvEncUnlockBitstream failed:" << unlocked;
    return 0;
  }
  if (!copied) return 0;
  // Written only for a frame that will be delivered.
  timing_.average_qp = lock.frameAvgQP;
  timing_.size = used;
  timing_.type_text = FrameTypeText(frame_type);
  timing_.t4 = TickMs();
  // The parameter sets travel inside the key frame's own bytes: the frame
  // names no separate parameter-set length (0), so no channel's message
  // carries them apart.
  EncodedFrameInfo frame;
  // The record carries no bytes; they lie at the start of the sink's buffer, which may be longer
  // than this frame. The size here is what separates them from leftovers, and the next frame
  // overwrites them.
  frame.size = used;
  frame.width = static_cast<std::uint32_t>(cfg_.width);
  frame.height = static_cast<std::uint32_t>(cfg_.height);
  frame.frame_type = frame_type;
  frame.channel_id = channel_id_;
  // The time at which the tick began, on the steady clock, and not the grabber's time stamp.
  frame.pts_ms = timestamp_ms;
  // Runs on the encoding thread with encoder_lock_ held. The callback must not wait for anything
  // that needs this lock, such as the destruction of this channel.
  if (sink_->callback != nullptr) sink_->callback(sink_->user, frame);
  MarkLatencySentToRtc();
  return 1;
}

void CDesktopMutilpleEncoderObject::MarkLatencyEncoderEnd() {
  DelayTestInfo& test = DelayTestInfo::Instance();
  const std::uint64_t start = test.start_encoder_timestamp.load();
  // Acts only if AttachLatencySei has stamped a start for a test that is still on.
  if (!test.enabled.load() || start == 0) return;
  const std::uint64_t end = DelayTestInfo::NowMs();
  test.end_encoder_timestamp = end;
  ZEB_LOG(loglevel::kInfo) << "[DELAY] end encoder timestamp = " << end;
  ZEB_LOG(loglevel::kInfo) << "[DELAY] total encoder time = " << static_cast<std::int64_t>(end - start);
}

// One measurement spans one input and one frame: once the frame is with the
// RTC engine the time stamps start over.
void CDesktopMutilpleEncoderObject::MarkLatencySentToRtc() {
  DelayTestInfo& test = DelayTestInfo::Instance();
  if (!test.enabled.load() || test.end_encoder_timestamp.load() == 0) return;
  const std::uint64_t sent = DelayTestInfo::NowMs();
  test.sent_to_rtc_timestamp = sent;
  ZEB_LOG(loglevel::kInfo) << "[DELAY] sent to rtc timestamp = " << sent;
  test.Reset();
}

bool CDesktopMutilpleEncoderObject::CopyIntoSink(const std::uint8_t* data, std::uint32_t size, std::uint32_t& used) {
  const bool h264 = cfg_.eEncType == kCodecH264;
  // Added in 64 bits, so a size close to the 32-bit limit cannot wrap around and slip under the
  // maximum. H.264 frames get a trailer, which counts towards the limit too.
  const std::uint64_t needed = std::uint64_t{size} + (h264 ? sizeof(kH264Trailer) : 0);
  if (needed > options_.max_frame_bytes) {
    ZEB_LOG(loglevel::kError) << Tag() << ", frame of " << needed << " bytes dropped: larger than "
                              << options_.max_frame_bytes;
    return false;
  }
  // The sink's buffer grows for a frame larger than its size (a 4K key frame).
  if (sink_->buffer.size() < needed) sink_->buffer.resize(static_cast<std::size_t>(needed));
  // An empty frame may come without a valid pointer, which memcpy must not be given even for 0
  // bytes.
  if (size > 0) std::memcpy(sink_->buffer.data(), data, size);
  if (h264) std::memcpy(sink_->buffer.data() + size, kH264Trailer, sizeof(kH264Trailer));
  // Includes the trailer. The value is at most max_frame_bytes, which has 32 bits, so the cast
  // loses nothing.
  used = static_cast<std::uint32_t>(needed);
  return true;
}

// Told of a new picture. As long as handle and size are unchanged it does not take encoder_lock_,
// so the caller need not wait for a frame being encoded. Returns 0 only if the new texture could
// not be taken over; a null record changes nothing and returns 1.
int CDesktopMutilpleEncoderObject::NeedRebuild(const GrabInfo* grab) {
  if (grab == nullptr) return 1;
  if (grab->shared_handles[0] != grab_.shared_handles[0] || grab->width != grab_.width ||
      grab->height != grab_.height) {
    ZEB_LOG(loglevel::kInfo) << "need rebuild encoder";
    if (!RebulidEncoder(*grab)) return 0;
  }
  grab_.texture_index = grab->texture_index;
  grab_.time_stamp_ms = grab->time_stamp_ms;
  // The pacer hears of the picture after a changed texture is in place, so a tick it sets off
  // finds the right one.
  if (pacer_) pacer_->NotifyPicture();
  return 1;
}

// Swaps the capture texture and leaves the session alone, because the encode size does not depend
// on the desktop's. If the desktop goes from 1920 x 1080 to 2560 x 1440, a 1280 x 720 channel
// carries on and the scaler evens out the difference. The lock keeps the swap from happening in
// the middle of a frame.
bool CDesktopMutilpleEncoderObject::RebulidEncoder(const GrabInfo& grab) {
  std::lock_guard<std::mutex> guard(encoder_lock_);
  if (grab.shared_handles[0] == 0) {
    ZEB_LOG(loglevel::kError) << Tag() << ", RebulidEncoder SharedHandle == nullptr FAILED!";
    return false;
  }
  if (grab.width < 1 || grab.height < 1) {
    ZEB_LOG(loglevel::kError) << Tag() << ", RebulidEncoder  Resoultion ERROR. FAILED!";
    return false;
  }
  grab_ = grab;
  grab_texture_ = platform::SharedTextureTable::Instance().Open(grab.shared_handles[0]);
  if (!grab_texture_) {
    ZEB_LOG(loglevel::kError) << Tag() << ", OpenSharedResource FAILED: " << grab.shared_handles[0];
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << Tag() << ", RebulidEncoder SUCCEED.";
  return true;
}

// Wakes once per interval until a stop is requested, which also cuts the wait short.
void CDesktopMutilpleEncoderObject::State_thread(const StopToken& token) {
  auto start = std::chrono::steady_clock::now();
  while (!token.WaitFor(options_.report_interval)) {
    const auto now = std::chrono::steady_clock::now();
    // The measured time is used instead of the nominal interval, so a late wake-up does not
    // distort the rates.
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    start = now;
    // Taken once per round, so the log record, the log line and the status message agree with each
    // other.
    const EncoderReport r = stats_.Take(elapsed);
    Json::Value report(Json::objectValue);
    report["index"] = "encoder";
    report["fps"] = std::to_string(r.fps);
    report["enc_time"] = std::to_string(r.enc_time);
    report["bit_rate"] = std::to_string(r.bit_rate);
    report["qp"] = std::to_string(r.qp);
    report["resolution"] = std::to_string(r.width) + "*" + std::to_string(r.height);
    report["max_enc_time"] = std::to_string(r.max_enc_time);
    report["min_enc_time"] = std::to_string(r.min_enc_time);
    report["max_qp"] = std::to_string(r.max_qp);
    report["min_qp"] = std::to_string(r.min_qp);
    report["max_frame_size"] = std::to_string(r.max_frame_size);
    ReportBigDataJson(loglevel::kInfo, kSourceFile, __LINE__, "CDesktopMutilpleEncoderObject::State_thread", report);
    ZEB_LOG(loglevel::kInfo) << "[Encoder] fps = " << r.fps << " , aveEnctime = " << r.enc_time;
    // The callback is optional and runs on this thread; without one the figures go to the log
    // alone.
    if (options_.report_status) {
      NUX::PROTOCOLS::EncoderStatus status;
      status.set_enctime(static_cast<std::int32_t>(r.enc_time));
      status.set_fps(static_cast<float>(r.fps));
      status.set_avgqp(static_cast<std::int32_t>(r.qp));
      options_.report_status(status);
    }
  }
}

}  // namespace Zephorama::GAMESERVER
