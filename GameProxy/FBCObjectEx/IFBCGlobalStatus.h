#pragma once
// The status shared by the proxy, the grabber, the encode manager, the
// encoders and the command list of one game session. Every field is an
// independent word: setters only store, getters only return.
#include <cstdint>

namespace Zephorama::GAMESERVER {

class IFBCMediaOwner;

class IFBCGlobalStatus {
 public:
  enum _grab_mode_ : std::int32_t {
    kGrabNone = 0,
    kGrabDesktopDuplication = 1,
    kGrabWindowsCaptureDesktop = 2,
    kGrabWindowsCaptureGameWindow = 3,
  };

  virtual ~IFBCGlobalStatus() = default;
  virtual int GetFrameRate() = 0;
  virtual void SetFrameRate(int fps) = 0;
  virtual void SetOwner(IFBCMediaOwner* owner) = 0;
  virtual IFBCMediaOwner* GetOwner() = 0;
  virtual void SetRunState(int state) = 0;
  virtual int GetRunState() = 0;
  virtual void SetGrabMode(_grab_mode_ mode) = 0;
  virtual _grab_mode_ GetGrabMode() = 0;
  virtual void SetMultiEncoderMode(int mode) = 0;
  virtual int GetMultiEncoderMode() = 0;
  virtual void SetSyncMode(int mode) = 0;
  virtual int GetSyncMode() = 0;
  virtual void SetDrawCursor(int draw) = 0;
  // Only the low byte of the stored value.
  virtual std::uint8_t GetDrawCursor() = 0;
};

}  // namespace Zephorama::GAMESERVER
