// The runtime's exported entry point: fills the caller's function list with
// calls that check their arguments and forward to the session behind the
// handle.
#include <cstring>
#include <new>

#include "libs/encoder_runtime/EncodeApi.h"
#include "libs/encoder_runtime/EncodeSession.h"

namespace zenc {
namespace {

// Callers receive the GUIDs in this order. GuidCount and PresetCount answer a literal 2, so adding
// an entry here means changing them as well.
constexpr EncGuid kCodecs[] = {kCodecH264Guid, kCodecHevcGuid};
constexpr EncGuid kPresets[] = {kPresetHqGuid, kPresetQualityGuid};

// The handle is the session's own address, with no table behind it; the calls below can only
// recognise a null one.
EncodeSession* AsSession(Session session) { return static_cast<EncodeSession*>(session); }

// A short array is not an error: the list is cut and `count` tells how many were written. Capacity
// 1 on kCodecs yields the H.264 GUID alone and a count of 1.
template <std::size_t N>
EncStatus CopyGuids(const EncGuid (&from)[N], EncGuid* to, std::uint32_t capacity, std::uint32_t* count) {
  if (to == nullptr || count == nullptr) return kEncInvalidPtr;
  const std::uint32_t n = capacity < N ? capacity : static_cast<std::uint32_t>(N);
  for (std::uint32_t i = 0; i < n; ++i) to[i] = from[i];
  *count = n;
  return kEncSuccess;
}

bool KnownCodec(const EncGuid& codec) { return codec == kCodecH264Guid || codec == kCodecHevcGuid; }

// On success the caller owns the session and gives it back through Destroy.
EncStatus OpenSession(OpenEncodeSessionExParams* params, Session* session) {
  // Once both pointers are known to be usable the handle is cleared, so each later failure leaves
  // the caller with null instead of a stale value.
  if (params == nullptr || session == nullptr) return kEncInvalidPtr;
  *session = nullptr;
  if (params->version != kOpenSessionParamsVer) return kEncInvalidVersion;
  if (params->apiVersion != kApiVersion) return kEncInvalidVersion;
  if (params->deviceType != kDeviceTypeCpu) return kEncUnsupportedDevice;
  // The nothrow form reports a failed allocation as a status, in keeping with the rest of the call
  // surface.
  auto* created = new (std::nothrow) EncodeSession();
  if (created == nullptr) return kEncOutOfMemory;
  *session = created;
  return kEncSuccess;
}

EncStatus GuidCount(Session session, std::uint32_t* count) {
  if (session == nullptr) return kEncInvalidDevice;
  if (count == nullptr) return kEncInvalidPtr;
  *count = 2;
  return kEncSuccess;
}

EncStatus Guids(Session session, EncGuid* guids, std::uint32_t capacity, std::uint32_t* count) {
  if (session == nullptr) return kEncInvalidDevice;
  return CopyGuids(kCodecs, guids, capacity, count);
}

// Both codecs offer the same presets, so the codec only decides between an answer and
// kEncInvalidParam.
EncStatus PresetCount(Session session, EncGuid codec, std::uint32_t* count) {
  if (session == nullptr) return kEncInvalidDevice;
  if (count == nullptr) return kEncInvalidPtr;
  if (!KnownCodec(codec)) return kEncInvalidParam;
  *count = 2;
  return kEncSuccess;
}

EncStatus PresetGuids(Session session, EncGuid codec, EncGuid* presets, std::uint32_t capacity,
                      std::uint32_t* count) {
  if (session == nullptr) return kEncInvalidDevice;
  // Checked before the output pointers, so an unknown codec together with a null array answers
  // kEncInvalidParam, not kEncInvalidPtr.
  if (!KnownCodec(codec)) return kEncInvalidParam;
  return CopyGuids(kPresets, presets, capacity, count);
}

// Neither GUID is checked here; both go to the session as given.
EncStatus PresetConfigOf(Session session, EncGuid codec, EncGuid preset, PresetConfig* config) {
  if (session == nullptr) return kEncInvalidDevice;
  if (config == nullptr) return kEncInvalidPtr;
  return AsSession(session)->GetPresetConfig(codec, preset, *config);
}

// The pattern of the calls that take a parameter structure: a null session answers
// kEncInvalidDevice, then a null structure kEncInvalidPtr, and the session gets a reference. The
// structure's version is not looked at on this level.
EncStatus Initialize(Session session, InitializeParams* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->Initialize(*params);
}

EncStatus Register(Session session, RegisterResource* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->Register(*params);
}

// Calls that take only a handle, such as this one, DestroyBuffer, Unmap and Unlock, pass it on
// even when it is null; the session decides the status.
EncStatus Unregister(Session session, void* registered) {
  if (session == nullptr) return kEncInvalidDevice;
  return AsSession(session)->Unregister(registered);
}

EncStatus CreateBuffer(Session session, CreateBitstreamBuffer* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->CreateBuffer(*params);
}

EncStatus DestroyBuffer(Session session, void* buffer) {
  if (session == nullptr) return kEncInvalidDevice;
  return AsSession(session)->DestroyBuffer(buffer);
}

EncStatus Map(Session session, MapInputResource* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->Map(*params);
}

EncStatus Unmap(Session session, void* mapped) {
  if (session == nullptr) return kEncInvalidDevice;
  return AsSession(session)->Unmap(mapped);
}

EncStatus Encode(Session session, PicParams* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->Encode(*params);
}

EncStatus Lock(Session session, LockBitstream* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->Lock(*params);
}

EncStatus Unlock(Session session, void* buffer) {
  if (session == nullptr) return kEncInvalidDevice;
  return AsSession(session)->Unlock(buffer);
}

EncStatus Reconfigure(Session session, ReconfigureParams* params) {
  if (session == nullptr) return kEncInvalidDevice;
  if (params == nullptr) return kEncInvalidPtr;
  return AsSession(session)->Reconfigure(*params);
}

// The handle dangles afterwards, and since only null is recognised, no further call may use it, a
// second Destroy included.
EncStatus Destroy(Session session) {
  if (session == nullptr) return kEncInvalidDevice;
  delete AsSession(session);
  return kEncSuccess;
}

}  // namespace
}  // namespace zenc

// C linkage keeps the symbol name unmangled, so that it equals kCreateInstanceExport for a lookup
// by name; default visibility exports it even when the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) zenc::EncStatus NvEncodeAPICreateInstance(
    zenc::FunctionList* list) {
  using namespace zenc;
  if (list == nullptr) return kEncInvalidPtr;
  // The caller sets `version` beforehand; kFunctionListVer is 10 | 2 << 16 | 7 << 28 = 0x7002000A.
  // A mismatch returns before any pointer is written, as the layout may differ.
  if (list->version != kFunctionListVer) return kEncInvalidVersion;
  // The targets have internal linkage, so callers reach them only through this list. A new call
  // needs an entry in FunctionList and an assignment here, otherwise its pointer keeps whatever
  // the caller had in it.
  list->nvEncOpenEncodeSessionEx = &OpenSession;
  list->nvEncGetEncodeGUIDCount = &GuidCount;
  list->nvEncGetEncodeGUIDs = &Guids;
  list->nvEncGetEncodePresetCount = &PresetCount;
  list->nvEncGetEncodePresetGUIDs = &PresetGuids;
  list->nvEncGetEncodePresetConfig = &PresetConfigOf;
  list->nvEncInitializeEncoder = &Initialize;
  list->nvEncRegisterResource = &Register;
  list->nvEncUnregisterResource = &Unregister;
  list->nvEncCreateBitstreamBuffer = &CreateBuffer;
  list->nvEncDestroyBitstreamBuffer = &DestroyBuffer;
  list->nvEncMapInputResource = &Map;
  list->nvEncUnmapInputResource = &Unmap;
  list->nvEncEncodePicture = &Encode;
  list->nvEncLockBitstream = &Lock;
  list->nvEncUnlockBitstream = &Unlock;
  list->nvEncReconfigureEncoder = &Reconfigure;
  list->nvEncDestroyEncoder = &Destroy;
  return kEncSuccess;
}
