/*
 * Runs one codec behind a handle-based API: calls that take a parameter struct test its version
 * first, then the state they need, and answer with a status code. Initialize opens the codec and
 * keeps its settings. A picture then goes through Register, Map, Encode, Lock and Unlock, with a
 * registered surface as input and a created buffer as output. Handles are addresses of list
 * elements, looked up again by comparing pointers. Encode has the surface call back with its
 * pixels, loads them into the codec, and encodes once the callback is over.
 */
#include "libs/encoder_runtime/EncodeSession.h"

#include <algorithm>

namespace zenc {

namespace {

constexpr std::uint32_t kDefaultGopLength = 60;
constexpr std::uint32_t kDefaultBitrate = 5000000;
constexpr std::uint32_t kMinimumSize = 16;

bool KnownCodec(const EncGuid& codec) { return codec == kCodecH264Guid || codec == kCodecHevcGuid; }
bool KnownPreset(const EncGuid& preset) { return preset == kPresetHqGuid || preset == kPresetQualityGuid; }

// Both sides must be even because 4:2:0 chroma has half the width and half the height of the
// picture. 16x16 passes, while 1280x721 and 14x16 do not.
bool SizeAcceptable(std::uint32_t width, std::uint32_t height) {
  return width >= kMinimumSize && height >= kMinimumSize && width % 2 == 0 && height % 2 == 0;
}

// Travels through the surface's read call as its untyped user pointer, bringing the codec and
// picture in and the result out.
struct SurfaceRead {
  CodecBackend* codec;
  CodecPicture* picture;
  EncStatus status;
};

// A surface larger than the picture is accepted, since the picture keeps its own size: 1920x1088
// pixels can feed a 1920x1080 picture. A smaller one would make the conversion read past its end,
// so it is refused.
void LoadFromSurface(const std::uint8_t* pixels, std::size_t row_bytes, std::uint32_t width, std::uint32_t height,
                     void* user) {
  auto& read = *static_cast<SurfaceRead*>(user);
  if (pixels == nullptr || width < read.picture->width || height < read.picture->height) {
    read.status = kEncInvalidParam;
    return;
  }
  read.picture->bgra = pixels;
  read.picture->row_bytes = row_bytes;
  // The load has to happen inside the callback, while the pixels may still be read. Its result
  // stays in the codec for the Encode call that follows.
  read.status = read.codec->Load(*read.picture);
  read.picture->bgra = nullptr;  // the pixels are the surface owner's again
}

}  // namespace

// Needs no open codec. The caller stamps both the outer and the inner version beforehand. Both
// presets receive the same values here; which preset was chosen matters later, when SettingsFrom
// turns it into realtime_preset.
EncStatus EncodeSession::GetPresetConfig(const EncGuid& codec, const EncGuid& preset, PresetConfig& config) const {
  if (config.version != kPresetConfigVer || config.presetCfg.version != kConfigVer) return kEncInvalidVersion;
  if (!KnownCodec(codec) || !KnownPreset(preset)) return kEncInvalidParam;
  EncodeConfig& c = config.presetCfg;
  c.profileGUID = codec == kCodecH264Guid ? kH264ProfileMainGuid : kHevcProfileMainGuid;
  c.gopLength = kDefaultGopLength;
  c.frameIntervalP = 1;
  c.frameFieldMode = 1;
  // Starting from a fresh struct drops whatever rate control values the caller had left. The
  // version must then be stamped again, because Initialize checks it.
  c.rcParams = RcParams{};
  c.rcParams.version = kRcParamsVer;
  c.rcParams.rateControlMode = kRcVbr;
  c.rcParams.averageBitRate = kDefaultBitrate;
  c.rcParams.maxBitRate = kDefaultBitrate;
  // A thirtieth of a second of stream at the default rate: 5000000 / 30 gives 166666 bits.
  c.rcParams.vbvBufferSize = kDefaultBitrate / 30;
  c.rcParams.vbvInitialDelay = c.rcParams.vbvBufferSize;
  CodecConfig codec_config{};
  codec_config.chromaFormatIDC = 1;
  codec_config.idrPeriod = kDefaultGopLength;
  codec_config.maxNumRefFrames = 1;
  // Filled in for both codecs, since SettingsFrom later reads the one that matches the codec GUID.
  c.encodeCodecConfig.h264Config = codec_config;
  c.encodeCodecConfig.hevcConfig = codec_config;
  return kEncSuccess;
}

// Translates the API's parameters into the codec's settings. It tests nothing but the config
// pointer, so callers check the rest: a codec GUID other than H.264 simply becomes HEVC.
std::optional<CodecSettings> EncodeSession::SettingsFrom(const InitializeParams& params) {
  const EncodeConfig* config = params.encodeConfig;
  if (config == nullptr) return std::nullopt;
  const RcParams& rc = config->rcParams;
  CodecSettings s;
  s.kind = params.encodeGUID == kCodecH264Guid ? CodecKind::kH264 : CodecKind::kHevc;
  s.realtime_preset = params.presetGUID == kPresetHqGuid;
  s.width = params.encodeWidth;
  s.height = params.encodeHeight;
  s.fps_num = params.frameRateNum;
  s.fps_den = params.frameRateDen;
  s.gop_length = config->gopLength;
  s.average_bitrate = rc.averageBitRate;
  // Constant rate ignores the caller's peak. Otherwise the peak is raised to at least the average:
  // an average of 5000000 with a peak of 0 gives 5000000.
  s.max_bitrate = rc.rateControlMode == kRcCbr ? rc.averageBitRate : std::max(rc.maxBitRate, rc.averageBitRate);
  s.vbv_buffer_bits = rc.vbvBufferSize;
  s.min_qp_enabled = rc.enableMinQP != 0;
  s.max_qp_enabled = rc.enableMaxQP != 0;
  s.min_qp = rc.minQP;
  s.max_qp = rc.maxQP;
  s.aq = rc.enableAQ != 0;
  const CodecConfig& cc =
      s.kind == CodecKind::kH264 ? config->encodeCodecConfig.h264Config : config->encodeCodecConfig.hevcConfig;
  s.repeat_headers = cc.repeatSPSPPS != 0;
  // A period of 0 turns intra refresh off, because the codecs use the period as their key frame
  // interval when refresh is on.
  s.intra_refresh = cc.enableIntraRefresh != 0 && cc.intraRefreshPeriod > 0;
  s.intra_refresh_period = cc.intraRefreshPeriod;
  s.vui = cc.vui;
  return s;
}

// Succeeds once per session. A failed attempt leaves codec_ empty, so the caller may try again
// with other parameters.
EncStatus EncodeSession::Initialize(const InitializeParams& params) {
  if (params.version != kInitializeParamsVer) return kEncInvalidVersion;
  if (params.encodeConfig == nullptr) return kEncInvalidPtr;
  if (params.encodeConfig->version != kConfigVer || params.encodeConfig->rcParams.version != kRcParamsVer) {
    return kEncInvalidVersion;
  }
  if (codec_) return kEncInvalidCall;
  if (!KnownCodec(params.encodeGUID) || !KnownPreset(params.presetGUID)) return kEncInvalidParam;
  // Encode returns with the picture finished and signals no event, and the codecs run without B
  // pictures, so only synchronous use with a frame interval of 1 fits.
  if (params.enableEncodeAsync != 0 || params.encodeConfig->frameIntervalP != 1) return kEncUnsupportedParam;
  if (params.encodeConfig->rcParams.rateControlMode == kRcConstQp) return kEncUnsupportedParam;
  if (!SizeAcceptable(params.encodeWidth, params.encodeHeight)) return kEncInvalidParam;
  if (params.frameRateNum == 0 || params.frameRateDen == 0) return kEncInvalidParam;
  if (params.encodeConfig->rcParams.averageBitRate == 0) return kEncInvalidParam;
  // Fixes the largest size Reconfigure will accept. A maximum below the encode size is raised to
  // it: 0 with a width of 1280 gives 1280.
  max_width_ = std::max(params.maxEncodeWidth, params.encodeWidth);
  max_height_ = std::max(params.maxEncodeHeight, params.encodeHeight);
  const std::optional<CodecSettings> settings = SettingsFrom(params);
  if (!settings) return kEncInvalidPtr;
  auto codec = MakeCodecBackend(settings->kind);
  if (!codec) return kEncUnsupportedParam;
  const EncStatus status = codec->Open(*settings);
  if (status != kEncSuccess) return status;
  // The members take the codec and its settings only after it has opened, so both always describe
  // a working codec.
  codec_ = std::move(codec);
  settings_ = *settings;
  return kEncSuccess;
}

// Changes rates, size or other settings of the running session, but never the codec kind.
// Registrations and buffers keep their handles throughout.
EncStatus EncodeSession::Reconfigure(const ReconfigureParams& params) {
  if (params.version != kReconfigureParamsVer) return kEncInvalidVersion;
  const InitializeParams& init = params.reInitEncodeParams;
  if (init.version != kInitializeParamsVer) return kEncInvalidVersion;
  if (!codec_) return kEncNotInitialized;
  if (init.encodeConfig == nullptr) return kEncInvalidPtr;
  if (init.encodeConfig->version != kConfigVer) return kEncInvalidVersion;
  // settings_ holds the kind rather than the GUID, so the GUID is derived from it for the
  // comparison.
  if (init.encodeGUID != (settings_.kind == CodecKind::kH264 ? kCodecH264Guid : kCodecHevcGuid)) {
    return kEncInvalidParam;
  }
  if (!SizeAcceptable(init.encodeWidth, init.encodeHeight) || init.encodeWidth > max_width_ ||
      init.encodeHeight > max_height_ || init.frameRateNum == 0 || init.frameRateDen == 0 ||
      init.encodeConfig->rcParams.averageBitRate == 0) {
    return kEncInvalidParam;
  }
  const std::optional<CodecSettings> settings = SettingsFrom(init);
  if (!settings) return kEncInvalidPtr;
  EncStatus status = kEncSuccess;
  if (settings->width != settings_.width || settings->height != settings_.height || params.resetEncoder != 0) {
    // A new size needs new parameter sets: the codec starts again.
    auto codec = MakeCodecBackend(settings->kind);
    if (!codec) return kEncGeneric;
    status = codec->Open(*settings);
    // The old codec is given up only once its successor is open; after a failure the session goes
    // on with the old one. The new codec numbers its pictures from zero, while frames_ runs on.
    if (status == kEncSuccess) codec_ = std::move(codec);
  } else {
    status = codec_->Change(*settings);
  }
  if (status != kEncSuccess) return status;
  settings_ = *settings;
  // Remembered until a picture has been encoded, as there is none to apply it to here.
  if (params.forceIDR != 0) force_idr_next_ = true;
  return kEncSuccess;
}

// Only compares addresses and never reads through the handle, so an unknown or null pointer just
// gives nullptr.
EncodeSession::Registration* EncodeSession::FindRegistration(void* handle) {
  for (auto& r : registrations_) {
    if (&r == handle) return &r;
  }
  return nullptr;
}

EncodeSession::Buffer* EncodeSession::FindBuffer(void* handle) {
  for (auto& b : buffers_) {
    if (&b == handle) return &b;
  }
  return nullptr;
}

// Stores the surface pointer, not a copy of the surface, so the surface must outlive its
// registration: Encode calls read through it. Registering the same surface twice gives two
// independent handles.
EncStatus EncodeSession::Register(RegisterResource& params) {
  if (params.version != kRegisterResourceVer) return kEncInvalidVersion;
  if (params.resourceType != kInputResourceTypeCpuSurface || params.bufferUsage != kBufferUsageInputImage) {
    return kEncUnsupportedParam;
  }
  const CpuSurface* surface = params.resourceToRegister;
  if (surface == nullptr || surface->read == nullptr) return kEncInvalidPtr;
  if (surface->version != kCpuSurfaceVer) return kEncInvalidVersion;
  registrations_.push_back(Registration{surface, false});
  params.registeredResource = &registrations_.back();
  return kEncSuccess;
}

EncStatus EncodeSession::Unregister(void* registered) {
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (&*it == registered) {
      registrations_.erase(it);
      return kEncSuccess;
    }
  }
  return kEncResourceNotRegistered;
}

// The mapped handle is the registration's own address, which lets Encode and Unmap find it in the
// same list. Mapping is a flag, not a count: one Unmap undoes two Maps.
EncStatus EncodeSession::Map(MapInputResource& params) {
  if (params.version != kMapInputResourceVer) return kEncInvalidVersion;
  Registration* r = FindRegistration(params.registeredResource);
  if (r == nullptr) return kEncResourceNotRegistered;
  r->mapped = true;
  params.mappedResource = r;
  params.mappedBufferFmt = kBufferFormatBgra;
  return kEncSuccess;
}

EncStatus EncodeSession::Unmap(void* mapped) {
  Registration* r = FindRegistration(mapped);
  if (r == nullptr) return kEncResourceNotRegistered;
  if (!r->mapped) return kEncResourceNotMapped;
  r->mapped = false;
  return kEncSuccess;
}

// The buffer starts without storage or size; each encode into it sets its bytes.
EncStatus EncodeSession::CreateBuffer(CreateBitstreamBuffer& params) {
  if (params.version != kCreateBitstreamBufferVer) return kEncInvalidVersion;
  buffers_.emplace_back();
  params.bitstreamBuffer = &buffers_.back();
  return kEncSuccess;
}

// Also ends the life of the bytes a Lock on this buffer pointed to.
EncStatus EncodeSession::DestroyBuffer(void* buffer) {
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
    if (&*it == buffer) {
      buffers_.erase(it);
      return kEncSuccess;
    }
  }
  return kEncInvalidPtr;
}

EncStatus EncodeSession::Encode(const PicParams& params) {
  if (params.version != kPicParamsVer) return kEncInvalidVersion;
  if (!codec_) return kEncNotInitialized;
  // End of stream is handled before the handles are looked up, so such a call needs neither input
  // nor output.
  if ((params.encodePicFlags & kPicFlagEos) != 0) {
    codec_->EndOfStream();
    return kEncSuccess;
  }
  if (params.completionEvent != nullptr) return kEncUnsupportedParam;
  Registration* input = FindRegistration(params.inputBuffer);
  Buffer* output = FindBuffer(params.outputBitstream);
  if (input == nullptr || output == nullptr) return kEncInvalidPtr;
  if (!input->mapped) return kEncResourceNotMapped;
  // The caller may still be reading a locked buffer's bytes, which encoding would replace.
  if (output->locked) return kEncInvalidCall;
  // The input describes the picture to encode: it must be the encode size.
  if (params.inputWidth != settings_.width || params.inputHeight != settings_.height) return kEncInvalidParam;
  CodecPicture picture;
  picture.width = settings_.width;
  picture.height = settings_.height;
  // A forced intra picture is encoded as an IDR picture too.
  picture.force_idr = force_idr_next_ || (params.encodePicFlags & (kPicFlagForceIdr | kPicFlagForceIntra)) != 0;
  picture.sei = params.seiPayloadArray;
  // With no array the count is forced to 0, so the codecs' loops never touch a null pointer.
  picture.sei_count = params.seiPayloadArray != nullptr ? params.seiPayloadArrayCnt : 0;
  // The status starts as an error, so a surface that never calls back counts as a failed read.
  SurfaceRead read{codec_.get(), &picture, kEncGeneric};
  // The surface is held only while the picture is loaded; encoding runs after.
  input->surface->read(input->surface->context, &LoadFromSurface, &read);
  if (read.status != kEncSuccess) return read.status;
  const EncStatus encoded = codec_->Encode(picture, output->output);
  if (encoded != kEncSuccess) return encoded;
  // Cleared only after success: if loading or encoding fails, the requested IDR carries over to
  // the next picture. The frame number likewise advances only here.
  force_idr_next_ = false;
  output->filled = true;
  output->frame_idx = frames_++;
  return kEncSuccess;
}

// Hands out a pointer into the buffer's own storage, without copying. The lock keeps Encode from
// writing there until Unlock.
EncStatus EncodeSession::Lock(LockBitstream& params) {
  if (params.version != kLockBitstreamVer) return kEncInvalidVersion;
  Buffer* buffer = FindBuffer(params.outputBitstream);
  if (buffer == nullptr) return kEncInvalidPtr;
  if (!buffer->filled || buffer->locked) return kEncInvalidCall;
  buffer->locked = true;
  params.bitstreamSizeInBytes = static_cast<std::uint32_t>(buffer->output.bytes.size());
  params.bitstreamBufferPtr = buffer->output.bytes.data();
  params.pictureType = buffer->output.picture_type;
  params.frameAvgQP = buffer->output.average_qp;
  params.frameIdx = buffer->frame_idx;
  return kEncSuccess;
}

EncStatus EncodeSession::Unlock(void* handle) {
  Buffer* buffer = FindBuffer(handle);
  if (buffer == nullptr) return kEncInvalidPtr;
  if (!buffer->locked) return kEncInvalidCall;
  buffer->locked = false;
  // Each encoded picture can be locked once; another Lock fails until Encode fills the buffer
  // again.
  buffer->filled = false;
  return kEncSuccess;
}

}  // namespace zenc
