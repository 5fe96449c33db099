/*
 * Declares a session that owns its codec, its input registrations and its output buffers, and
 * gives callers the addresses of the last two as opaque handles. Initialize must succeed before
 * Encode or Reconfigure can work, while registrations and buffers can be made at any time.
 */
#pragma once
// One encode session of the runtime: the state behind a session handle and
// the checks every call makes before it reaches the codec.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "libs/encoder_runtime/CodecBackend.h"
#include "libs/encoder_runtime/EncodeApi.h"

namespace zenc {

class EncodeSession {
 public:
  EncStatus GetPresetConfig(const EncGuid& codec, const EncGuid& preset, PresetConfig& config) const;
  EncStatus Initialize(const InitializeParams& params);
  EncStatus Register(RegisterResource& params);
  EncStatus Unregister(void* registered);
  EncStatus Map(MapInputResource& params);
  EncStatus Unmap(void* mapped);
  EncStatus CreateBuffer(CreateBitstreamBuffer& params);
  EncStatus DestroyBuffer(void* buffer);
  EncStatus Encode(const PicParams& params);
  EncStatus Lock(LockBitstream& params);
  EncStatus Unlock(void* buffer);
  EncStatus Reconfigure(const ReconfigureParams& params);

 private:
  struct Registration {
    const CpuSurface* surface = nullptr;
    bool mapped = false;
  };
  struct Buffer {
    CodecOutput output;
    // Set by Encode and cleared by Unlock; Lock requires it.
    bool filled = false;
    bool locked = false;
    std::uint32_t frame_idx = 0;
  };

  static std::optional<CodecSettings> SettingsFrom(const InitializeParams& params);
  Registration* FindRegistration(void* handle);
  Buffer* FindBuffer(void* handle);

  std::unique_ptr<CodecBackend> codec_;
  CodecSettings settings_;
  // Upper bounds for Reconfigure, set by Initialize.
  std::uint32_t max_width_ = 0;
  std::uint32_t max_height_ = 0;
  bool force_idr_next_ = false;
  std::uint32_t frames_ = 0;
  // Lists, because adding or erasing an element leaves the others' addresses, and so their
  // handles, unchanged.
  std::list<Registration> registrations_;
  std::list<Buffer> buffers_;
};

}  // namespace zenc
