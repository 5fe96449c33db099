#pragma once
// The encoder runtime's entry point and call surface: a session-based
// encoder API (open a session on a device, choose codec, profile and preset,
// initialise, register an input surface, encode synchronously, lock the
// bitstream, reconfigure, destroy). Every structure handed in carries a
// version that the runtime checks; every call answers a status code.
//
// The device is the CPU: input surfaces are BGRA pictures that the caller
// lends through a read function, so the runtime needs no texture type of
// the caller's.
#include <cstddef>
#include <cstdint>

namespace zenc {

constexpr std::uint32_t kApiVersion = 10;
// A structure's version: the API version, the structure's own revision and a marker.
constexpr std::uint32_t StructVersion(std::uint32_t revision, std::uint32_t marker = 0x7u) {
  return kApiVersion | (revision << 16) | (marker << 28);
}

constexpr std::uint32_t kFunctionListVer = StructVersion(2);
constexpr std::uint32_t kOpenSessionParamsVer = StructVersion(1);
constexpr std::uint32_t kInitializeParamsVer = StructVersion(5, 0xF);
constexpr std::uint32_t kPresetConfigVer = StructVersion(4, 0xF);
constexpr std::uint32_t kConfigVer = StructVersion(7, 0xF);
constexpr std::uint32_t kRcParamsVer = StructVersion(1);
constexpr std::uint32_t kRegisterResourceVer = StructVersion(3);
constexpr std::uint32_t kCreateBitstreamBufferVer = StructVersion(1);
constexpr std::uint32_t kMapInputResourceVer = StructVersion(4);
constexpr std::uint32_t kPicParamsVer = StructVersion(4, 0xF);
constexpr std::uint32_t kLockBitstreamVer = StructVersion(1);
constexpr std::uint32_t kReconfigureParamsVer = StructVersion(1, 0xF);
constexpr std::uint32_t kCpuSurfaceVer = StructVersion(1);

using EncStatus = std::int32_t;
constexpr EncStatus kEncSuccess = 0;
constexpr EncStatus kEncNoEncodeDevice = 1;
constexpr EncStatus kEncUnsupportedDevice = 2;
constexpr EncStatus kEncInvalidDevice = 4;
constexpr EncStatus kEncInvalidPtr = 6;
constexpr EncStatus kEncInvalidParam = 8;
constexpr EncStatus kEncInvalidCall = 9;
constexpr EncStatus kEncOutOfMemory = 10;
constexpr EncStatus kEncNotInitialized = 11;
constexpr EncStatus kEncUnsupportedParam = 12;
constexpr EncStatus kEncInvalidVersion = 15;
constexpr EncStatus kEncMapFailed = 16;
constexpr EncStatus kEncGeneric = 20;
constexpr EncStatus kEncResourceNotRegistered = 23;
constexpr EncStatus kEncResourceNotMapped = 24;

struct EncGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
inline bool operator==(const EncGuid& a, const EncGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const EncGuid& a, const EncGuid& b) { return !(a == b); }

// Codecs, profiles and presets.
constexpr EncGuid kCodecH264Guid = {0x5a3c0001, 0x7e21, 0x4b0d, {0x9a, 0x11, 0x26, 0x4c, 0x00, 0x00, 0x00, 0x01}};
constexpr EncGuid kCodecHevcGuid = {0x5a3c0002, 0x7e21, 0x4b0d, {0x9a, 0x11, 0x26, 0x4c, 0x00, 0x00, 0x00, 0x02}};
constexpr EncGuid kH264ProfileMainGuid = {0x5a3c0101, 0x7e21, 0x4b0d, {0x9a, 0x11, 0x26, 0x4c, 0x00, 0x01, 0x00, 0x4d}};
constexpr EncGuid kHevcProfileMainGuid = {0x5a3c0102, 0x7e21, 0x4b0d, {0x9a, 0x11, 0x26, 0x4c, 0x00, 0x01, 0x00, 0x01}};
// The real-time preset: the fastest the codec offers, tuned for zero latency.
constexpr EncGuid kPresetHqGuid = {0x5a3c0201, 0x7e21, 0x4b0d, {0x9a, 0x11, 0x26, 0x4c, 0x00, 0x02, 0x00, 0x01}};
// A slower preset of better quality, still without latency.
constexpr EncGuid kPresetQualityGuid = {0x5a3c0202, 0x7e21, 0x4b0d, {0x9a, 0x11, 0x26, 0x4c, 0x00, 0x02, 0x00, 0x02}};

constexpr std::uint32_t kDeviceTypeCpu = 0;
constexpr std::uint32_t kInputResourceTypeCpuSurface = 0;
constexpr std::uint32_t kBufferFormatUndefined = 0;
constexpr std::uint32_t kBufferFormatBgra = 0x01000000;  // B, G, R, A bytes in memory
constexpr std::uint32_t kBufferUsageInputImage = 0;

constexpr std::uint32_t kInfiniteGopLength = 0xFFFFFFFFu;
constexpr std::uint32_t kRcConstQp = 0;
constexpr std::uint32_t kRcVbr = 1;
constexpr std::uint32_t kRcCbr = 2;

constexpr std::uint32_t kPicFlagForceIntra = 0x1;
constexpr std::uint32_t kPicFlagForceIdr = 0x2;
constexpr std::uint32_t kPicFlagOutputSpsPps = 0x4;
constexpr std::uint32_t kPicFlagEos = 0x8;
constexpr std::uint32_t kPicStructFrame = 1;

constexpr std::uint32_t kPicTypeP = 0;
constexpr std::uint32_t kPicTypeB = 1;
constexpr std::uint32_t kPicTypeI = 2;
constexpr std::uint32_t kPicTypeIdr = 3;
constexpr std::uint32_t kPicTypeUnknown = 0xFF;

// A BGRA picture lent by the caller. `read` runs `use` once with the
// picture held still (the caller's read lock) and returns after it.
struct CpuSurface {
  using UseFn = void (*)(const std::uint8_t* pixels, std::size_t row_bytes, std::uint32_t width,
                         std::uint32_t height, void* user);
  std::uint32_t version;
  void* context;
  void (*read)(void* context, UseFn use, void* user);
};

struct OpenEncodeSessionExParams {
  std::uint32_t version;
  std::uint32_t deviceType;
  void* device;  // unused for the CPU device
  std::uint32_t apiVersion;
};

struct QP {
  std::uint32_t qpInterP;
  std::uint32_t qpInterB;
  std::uint32_t qpIntra;
};

struct RcParams {
  std::uint32_t version;
  std::uint32_t rateControlMode;
  QP constQP;
  std::uint32_t averageBitRate;  // bits per second
  std::uint32_t maxBitRate;
  std::uint32_t vbvBufferSize;  // bits
  std::uint32_t vbvInitialDelay;
  std::uint32_t enableMinQP;
  std::uint32_t enableMaxQP;
  std::uint32_t enableInitialRCQP;
  std::uint32_t enableAQ;
  QP minQP;
  QP maxQP;
  QP initialRCQP;
};

struct VuiParams {
  std::uint32_t videoSignalTypePresentFlag;
  std::uint32_t videoFullRangeFlag;
  std::uint32_t colourDescriptionPresentFlag;
  std::uint32_t colourPrimaries;
  std::uint32_t transferCharacteristics;
  std::uint32_t colourMatrix;
  std::uint32_t chromaSampleLocationFlag;
  std::uint32_t chromaSampleLocationTop;
  std::uint32_t chromaSampleLocationBot;
};

// The codec part of a configuration; H.264 and HEVC read the same fields.
struct CodecConfig {
  std::uint32_t chromaFormatIDC;
  std::uint32_t idrPeriod;
  std::uint32_t repeatSPSPPS;
  std::uint32_t disableSPSPPS;
  std::uint32_t enableIntraRefresh;
  std::uint32_t intraRefreshPeriod;
  std::uint32_t intraRefreshCnt;
  std::uint32_t sliceMode;
  std::uint32_t sliceModeData;
  std::uint32_t level;
  std::uint32_t maxNumRefFrames;
  VuiParams vui;
  // Coding tools the runtime's codecs do not offer: the preset reports them
  // off (entropy coding 0: the codec's own choice) and the runtime reads none.
  std::uint32_t enableConstrainedEncoding;
  std::uint32_t enableLTR;
  std::uint32_t ltrNumFrames;
  std::uint32_t ltrTrustMode;
  std::uint32_t enableStereoMVC;
  std::uint32_t enableVFR;
  std::uint32_t entropyCodingMode;
  std::uint32_t fmoMode;
  std::uint32_t hierarchicalBFrames;
  std::uint32_t hierarchicalPFrames;
  std::uint32_t numTemporalLayers;
  std::uint32_t maxTemporalLayers;
};

struct EncodeCodecConfig {
  CodecConfig h264Config;
  CodecConfig hevcConfig;
};

struct EncodeConfig {
  std::uint32_t version;
  EncGuid profileGUID;
  std::uint32_t gopLength;
  std::int32_t frameIntervalP;
  std::uint32_t frameFieldMode;
  RcParams rcParams;
  EncodeCodecConfig encodeCodecConfig;
};

struct PresetConfig {
  std::uint32_t version;
  EncodeConfig presetCfg;
};

struct InitializeParams {
  std::uint32_t version;
  EncGuid encodeGUID;
  EncGuid presetGUID;
  std::uint32_t encodeWidth;
  std::uint32_t encodeHeight;
  std::uint32_t darWidth;
  std::uint32_t darHeight;
  std::uint32_t frameRateNum;
  std::uint32_t frameRateDen;
  std::uint32_t enableEncodeAsync;  // only 0 (synchronous) is offered
  std::uint32_t enablePTD;
  std::uint32_t maxEncodeWidth;
  std::uint32_t maxEncodeHeight;
  EncodeConfig* encodeConfig;
};

struct RegisterResource {
  std::uint32_t version;
  std::uint32_t resourceType;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::uint32_t subResourceIndex;
  const CpuSurface* resourceToRegister;  // must outlive the registration
  void* registeredResource;              // out
  std::uint32_t bufferFormat;
  std::uint32_t bufferUsage;
};

struct CreateBitstreamBuffer {
  std::uint32_t version;
  void* bitstreamBuffer;  // out
};

struct MapInputResource {
  std::uint32_t version;
  void* registeredResource;
  void* mappedResource;          // out
  std::uint32_t mappedBufferFmt;  // out
};

struct SeiPayload {
  std::uint32_t payloadSize;
  std::uint32_t payloadType;
  const std::uint8_t* payload;
};

struct PicParams {
  std::uint32_t version;
  std::uint32_t inputWidth;
  std::uint32_t inputHeight;
  std::uint32_t encodePicFlags;
  std::uint64_t inputTimeStamp;
  std::uint64_t inputDuration;
  void* inputBuffer;  // a mapped resource
  void* outputBitstream;
  void* completionEvent;  // only null (synchronous) is offered
  std::uint32_t bufferFmt;
  std::uint32_t pictureStruct;
  std::uint32_t seiPayloadArrayCnt;
  const SeiPayload* seiPayloadArray;
};

struct LockBitstream {
  std::uint32_t version;
  std::uint32_t doNotWait;
  void* outputBitstream;
  std::uint32_t bitstreamSizeInBytes;  // out
  void* bitstreamBufferPtr;            // out, valid until the unlock
  std::uint32_t pictureType;           // out
  std::uint32_t frameAvgQP;            // out
  std::uint32_t frameIdx;              // out
};

struct ReconfigureParams {
  std::uint32_t version;
  InitializeParams reInitEncodeParams;
  std::uint32_t resetEncoder;
  std::uint32_t forceIDR;
};

using Session = void*;

struct FunctionList {
  std::uint32_t version;
  std::uint32_t reserved;
  EncStatus (*nvEncOpenEncodeSessionEx)(OpenEncodeSessionExParams* params, Session* session);
  EncStatus (*nvEncGetEncodeGUIDCount)(Session session, std::uint32_t* count);
  EncStatus (*nvEncGetEncodeGUIDs)(Session session, EncGuid* guids, std::uint32_t capacity, std::uint32_t* count);
  EncStatus (*nvEncGetEncodePresetCount)(Session session, EncGuid codec, std::uint32_t* count);
  EncStatus (*nvEncGetEncodePresetGUIDs)(Session session, EncGuid codec, EncGuid* presets, std::uint32_t capacity,
                                         std::uint32_t* count);
  EncStatus (*nvEncGetEncodePresetConfig)(Session session, EncGuid codec, EncGuid preset, PresetConfig* config);
  EncStatus (*nvEncInitializeEncoder)(Session session, InitializeParams* params);
  EncStatus (*nvEncRegisterResource)(Session session, RegisterResource* params);
  EncStatus (*nvEncUnregisterResource)(Session session, void* registered);
  EncStatus (*nvEncCreateBitstreamBuffer)(Session session, CreateBitstreamBuffer* params);
  EncStatus (*nvEncDestroyBitstreamBuffer)(Session session, void* buffer);
  EncStatus (*nvEncMapInputResource)(Session session, MapInputResource* params);
  EncStatus (*nvEncUnmapInputResource)(Session session, void* mapped);
  EncStatus (*nvEncEncodePicture)(Session session, PicParams* params);
  EncStatus (*nvEncLockBitstream)(Session session, LockBitstream* params);
  EncStatus (*nvEncUnlockBitstream)(Session session, void* buffer);
  EncStatus (*nvEncReconfigureEncoder)(Session session, ReconfigureParams* params);
  EncStatus (*nvEncDestroyEncoder)(Session session);
};

// The runtime library's file name beside the agent, and its entry point.
inline constexpr const char* kEncodeRuntimeLibraryName = "nvEncodeAPI.so";
inline constexpr const char* kCreateInstanceExport = "NvEncodeAPICreateInstance";
using CreateInstanceFn = EncStatus (*)(FunctionList* list);

}  // namespace zenc
